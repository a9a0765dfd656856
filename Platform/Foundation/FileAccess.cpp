#include "Platform/Foundation/FileAccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace velloran::fileaccess
