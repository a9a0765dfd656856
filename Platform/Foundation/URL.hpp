#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran {

// A URL as the rest of the system uses it: file URLs for bundles and folders, and absolute URLs
// (https, mailto, settings panes) that are only carried around and opened.
//
// A URL is kept as its absolute string. File URLs percent-encode their path and mark a folder with
// a trailing slash, so two file URLs are equal exactly when they name the same path with the same
// folder-ness.
class URL {
 public:
  // A file URL for an absolute path. A trailing slash in `path` also makes it a folder URL.
  static URL fileURL(std::string_view path, bool isDirectory = false);
  // Parses an absolute URL ("scheme:rest"); none when there is no valid scheme.
  static std::optional<URL> parse(std::string_view absoluteString);

  const std::string& absoluteString() const { return absolute_; }
  std::string_view scheme() const;
  bool isFileURL() const { return scheme() == "file"; }
  // The file-system path without percent-encoding and without a trailing slash ("/" for the root).
  // Empty for URLs that are not file URLs.
  std::string path() const;
  bool hasDirectoryPath() const;
  // "/" first, then one component per name between slashes.
  std::vector<std::string> pathComponents() const;
  std::string lastPathComponent() const;
  URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
  URL deletingLastPathComponent() const;

  friend bool operator==(const URL&, const URL&) = default;

 private:
  explicit URL(std::string absolute) : absolute_(std::move(absolute)) {}
  std::string absolute_;
};

// Percent-encodes every byte outside `allowed` (ASCII characters that stay as they are).
std::string percentEncode(std::string_view text, std::string_view allowed);
// Decodes %XX escapes; malformed escapes stay as they are.
std::string percentDecode(std::string_view text);

}  // namespace velloran

template <>
struct std::hash<velloran::URL> {
  size_t operator()(const velloran::URL& url) const noexcept {
    return std::hash<std::string>{}(url.absoluteString());
  }
};
