/*
 * Keeps writers of ".partial" files apart from their cleanup. Writers hold flock's shared lock on
 * the folder's own descriptor, while cleanup takes the exclusive lock without waiting; closing the
 * descriptor releases it.
 */
#include "Platform/CrashReporting/PartialFiles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace velloran {
namespace fs = std::filesystem;

namespace {

// Returns the locked descriptor, or -1 when the folder cannot be opened or locked; a flock
// interrupted by a signal is retried.
int lockFolder(const char* folder, int operation) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = 0;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PartialFileWriterLock::PartialFileWriterLock(const char* folder) noexcept
    : fd_(lockFolder(folder, LOCK_SH)) {}

PartialFileWriterLock::~PartialFileWriterLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool removeStalePartialFiles(const fs::path& folder) {
  // Not waiting: a writer finishes soon, but a start need not wait for it.
  const int fd = lockFolder(folder.c_str(), LOCK_EX | LOCK_NB);
  if (fd < 0) return false;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    if (entry->path().extension() == ".partial" && !entry->is_directory(ignored)) {
      fs::remove(entry->path(), ignored);
    }
  }
  ::close(fd);
  return !error;
}

}  // namespace velloran
