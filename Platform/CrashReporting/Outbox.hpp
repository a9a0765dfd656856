#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velloran {

// Events whose sending failed, kept in a folder for a later start: one file per event body,
// "<milliseconds>-<sequence>-<random>.json", written through a temporary file and renamed, mode
// 0600, under the folder's writer lock (see PartialFiles.hpp), since other processes may share it.
// At most `maxCount` bodies and `maxBytes` bytes are kept: storing one more removes the oldest
// first, and a body larger than `maxBytes` is not kept at all.
class Outbox {
 public:
  static constexpr std::size_t kDefaultMaxCount = 30;
  static constexpr std::size_t kDefaultMaxBytes = 4 * 1024 * 1024;

  explicit Outbox(std::filesystem::path folder, std::size_t maxCount = kDefaultMaxCount,
                  std::size_t maxBytes = kDefaultMaxBytes);

  const std::filesystem::path& folder() const { return folder_; }
  // False when the body was not kept (too large, or the folder cannot be written).
  bool store(const std::string& body);
  // The kept bodies' files, oldest first.
  std::vector<std::filesystem::path> files() const;
  // A kept body; none when the file is gone, unreadable or over the size limit.
  std::optional<std::string> read(const std::filesystem::path& file) const;

 private:
  void trim();

  std::filesystem::path folder_;
  std::size_t maxCount_;
  std::size_t maxBytes_;
};

}  // namespace velloran
