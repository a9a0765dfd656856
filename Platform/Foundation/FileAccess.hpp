#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velloran::fileaccess {

struct FileContents {
  enum class Status {
    read,
    // No file (or no folder on the way to it).
    missing,
    // Something is there but it is not a regular file, or it is larger than the limit.
    notAFile,
    // The file exists but could not be read (permissions, I/O error, no descriptors left).
    failed,
  };
  Status status = Status::missing;
  std::vector<std::uint8_t> bytes;
};

// Reads a whole regular file of at most `limit` bytes.
FileContents readFile(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace velloran::fileaccess
