#include "Platform/Foundation/FileAccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velloran::fileaccess {

FileContents readFile(const std::filesystem::path& path, std::uintmax_t limit) {
  FileContents contents;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) {
    contents.status = errno == ENOENT || errno == ENOTDIR ? FileContents::Status::missing
                                                          : FileContents::Status::failed;
    return contents;
  }
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) {
    ::close(descriptor);
    contents.status = FileContents::Status::failed;
    return contents;
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > limit) {
    ::close(descriptor);
    contents.status = FileContents::Status::notAFile;
    return contents;
  }
  contents.status = FileContents::Status::read;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      contents.status = FileContents::Status::failed;
      break;
    }
    if (count == 0) break;
    if (contents.bytes.size() + static_cast<size_t>(count) > limit) {
      // The file grew past the limit while it was read.
      contents.status = FileContents::Status::notAFile;
      break;
    }
    contents.bytes.insert(contents.bytes.end(), buffer, buffer + count);
  }
  ::close(descriptor);
  if (contents.status != FileContents::Status::read) contents.bytes.clear();
  return contents;
}

bool writeAll(int descriptor, const void* data, std::size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < count) {
    const ssize_t result = ::write(descriptor, bytes + written, count - written);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return false;
    if (result == 0) {
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(result);
  }
  return true;
}

int writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        mode_t mode) {
  const auto folder = path.parent_path();
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return errno;
  // mkostemp makes the file owner-only; give it the mode the caller wants before it is visible.
  const bool written = ::fchmod(descriptor, mode) == 0 &&
                       writeAll(descriptor, bytes.data(), bytes.size()) && ::fsync(descriptor) == 0;
  int error = written ? 0 : errno;
  if (::close(descriptor) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Make the rename itself durable.
  const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderDescriptor >= 0) {
    ::fsync(folderDescriptor);
    ::close(folderDescriptor);
  }
  return 0;
}

}  // namespace velloran::fileaccess
