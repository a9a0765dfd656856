#include "Platform/Foundation/FileAccess.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

namespace {

// The name of a temporary file of writeFileAtomically, with the six characters that mkostemp
// replaces (letters and digits).
std::string temporaryTemplate(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".XXXXXX";
}

bool isTemporaryOf(const std::string& name, const std::string& pattern) {
  constexpr std::size_t kRandom = 6;
  if (name.size() != pattern.size() ||
      name.compare(0, pattern.size() - kRandom, pattern, 0, pattern.size() - kRandom) != 0) {
    return false;
  }
  return std::all_of(name.end() - kRandom, name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether `name` still names the file open at `descriptor`.
bool namesFile(const std::string& name, int descriptor) {
  struct stat named {};
  struct stat open {};
  return ::stat(name.c_str(), &named) == 0 && ::fstat(descriptor, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Creates a temporary file for `path` and locks it; -1 with errno set when that fails.
int lockedTemporary(const std::filesystem::path& path, std::string& temporary) {
  // A cleaner may take a new file in the moment before its writer locks it; it removes it under
  // the lock, so a file that is still there once locked is the writer's own.
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary = (path.parent_path() / temporaryTemplate(path)).string();
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) return -1;
    int locked = 0;
    do {
      locked = ::flock(descriptor, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int error = errno;
      ::close(descriptor);
      ::unlink(temporary.c_str());
      errno = error;
      return -1;
    }
    if (namesFile(temporary, descriptor)) return descriptor;
    ::close(descriptor);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

int writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        mode_t mode) {
  std::string temporary;
  const int descriptor = lockedTemporary(path, temporary);
  if (descriptor < 0) return errno;
  // mkostemp makes the file owner-only; give it the mode the caller wants before it is visible.
  const bool written = ::fchmod(descriptor, mode) == 0 &&
                       writeAll(descriptor, bytes.data(), bytes.size()) && ::fsync(descriptor) == 0;
  int error = written ? 0 : errno;
  // Renamed while still locked: a cleaner that takes the lock afterwards finds the name gone.
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  ::close(descriptor);
  if (error != 0) return error;
  // Make the rename itself durable.
  const int folderDescriptor =
      ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderDescriptor >= 0) {
    ::fsync(folderDescriptor);
    ::close(folderDescriptor);
  }
  return 0;
}

void removeStaleTemporaries(const std::filesystem::path& path) {
  const std::string pattern = temporaryTemplate(path);
  std::error_code error;
  for (std::filesystem::directory_iterator entry(path.parent_path(), error), end;
       !error && entry != end; entry.increment(error)) {
    if (!isTemporaryOf(entry->path().filename().string(), pattern)) continue;
    const std::string name = entry->path().string();
    const int descriptor = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) continue;
    struct stat info {};
    // A writer holds its file locked until it has renamed it; one whose writer died is free.
    if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) &&
        ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && namesFile(name, descriptor)) {
      ::unlink(name.c_str());
    }
    ::close(descriptor);
  }
}

bool socketListensAt(const std::string& path) {
  // A listening socket has __SO_ACCEPTCON (0x10000) among its flags; the path is the last field.
  constexpr unsigned long accepting = 0x10000;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned long flags = 0;
    int pathStart = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %lx %*s %*s %*s %n", &flags, &pathStart) < 1 ||
        pathStart <= 0) {
      continue;
    }
    if ((flags & accepting) != 0 &&
        line.compare(static_cast<std::size_t>(pathStart), std::string::npos, path) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace velloran::fileaccess
