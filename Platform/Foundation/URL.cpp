/*
 * Builds and takes apart URLs kept as their absolute string. fileURL normalizes a path by adding a
 * leading slash, collapsing repeated slashes and marking folders with a trailing slash, then
 * percent-encodes it. path() reverses that encoding. pathComponents, appendingPathComponent and
 * deletingLastPathComponent all go through path() and back through fileURL, so their results are
 * normalized the same way. parse checks only the scheme and keeps the rest of the text unchanged.
 */
#include "Platform/Foundation/URL.hpp"

#include <cctype>

namespace velloran {
namespace {

constexpr std::string_view kFilePrefix = "file://";
// Characters a file URL's path keeps unescaped (RFC 3986 pchar without the escapes, plus '/').
constexpr std::string_view kPathAllowed = "/-._~!$&'()*+,;=:@";

// Callers pass only bytes below 0x80 here, because percentEncode checks that before calling.
bool isUnreserved(unsigned char c, std::string_view allowed) {
  return std::isalnum(c) != 0 || allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Bytes of 0x80 and above are always escaped, so the UTF-8 "é" (C3 A9) becomes "%C3%A9", and a
// space becomes "%20".
std::string percentEncode(std::string_view text, std::string_view allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && isUnreserved(c, allowed)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it. Otherwise it is copied as it is, so
    // "%4G" stays "%4G".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

URL URL::fileURL(std::string_view path, bool isDirectory) {
  std::string normalized(path);
  // "a//b" becomes "/a//b" and then "/a/b". An empty path becomes "/", which counts as a folder
  // because it ends in a slash.
  if (normalized.empty() || normalized.front() != '/') normalized.insert(normalized.begin(), '/');
  // Collapse repeated slashes; the path components are the names between them.
  std::string collapsed;
  for (char c : normalized) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  // `collapsed` is never empty here, because it always starts with '/'.
  const bool directory = isDirectory || collapsed.back() == '/';
  if (directory && collapsed.back() != '/') collapsed.push_back('/');
  return URL(std::string(kFilePrefix) + percentEncode(collapsed, kPathAllowed));
}

std::optional<URL> URL::parse(std::string_view absoluteString) {
  const auto colon = absoluteString.find(':');
  // The scheme must be non-empty, start with a letter, and hold only letters, digits, '+', '-' and
  // '.'.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (std::isalpha(static_cast<unsigned char>(absoluteString.front())) == 0) return std::nullopt;
  for (char c : absoluteString.substr(0, colon)) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return URL(std::string(absoluteString));
}

std::string_view URL::scheme() const {
  const std::string_view all = absolute_;
  // Both constructors guarantee a colon, so the scheme is everything before the first one.
  return all.substr(0, all.find(':'));
}

std::string URL::path() const {
  if (!isFileURL()) return {};
  // "file:///p" as fileURL makes it; a parsed "file:/p" has no authority part. Anything else
  // ("file:relative", "file://host/p") names no local path.
  const std::string_view all = absolute_;
  std::string_view encoded;
  if (all.starts_with(kFilePrefix) && all.size() > kFilePrefix.size() &&
      all[kFilePrefix.size()] == '/') {
    encoded = all.substr(kFilePrefix.size());
  } else if (!all.starts_with(kFilePrefix) && all.size() > 5 && all[5] == '/') {
    encoded = all.substr(5);
  } else {
    return {};
  }
  std::string decoded = percentDecode(encoded);
  // The root keeps its slash because it is a single character.
  if (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

bool URL::hasDirectoryPath() const {
  return isFileURL() && absolute_.back() == '/';
}

std::vector<std::string> URL::pathComponents() const {
  const std::string full = path();
  std::vector<std::string> components;
  if (full.empty()) return components;
  components.emplace_back("/");
  // Empty names, as in a parsed "file:/a//b", are skipped by the stop > start check.
  size_t start = 1;
  while (start < full.size()) {
    const size_t end = full.find('/', start);
    const size_t stop = end == std::string::npos ? full.size() : end;
    if (stop > start) components.emplace_back(full.substr(start, stop - start));
    start = stop + 1;
  }
  return components;
}

std::string URL::lastPathComponent() const {
  const auto components = pathComponents();
  return components.empty() ? std::string() : components.back();
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
  std::string base = path();
  // A URL that is not a file URL has an empty path, so the result is "/" followed by the
  // component.
  if (base.empty() || base.back() != '/') base.push_back('/');
  return fileURL(base + std::string(component), isDirectory);
}

URL URL::deletingLastPathComponent() const {
  const std::string full = path();
  const auto slash = full.find_last_of('/');
  // "/a/b" gives "/a/" and "/a" gives "/". The root, or a URL with no path, gives the root folder.
  if (slash == std::string::npos || full == "/") return fileURL("/", true);
  return fileURL(slash == 0 ? "/" : full.substr(0, slash), true);
}

}  // namespace velloran
