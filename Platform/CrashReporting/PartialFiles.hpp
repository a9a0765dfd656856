#pragma once

#include <filesystem>

namespace velloran {

// Files in a reports folder (the crash handler's pending reports, the outbox) are written under a
// temporary ".partial" name and renamed once complete. Several processes may share a folder (the
// app, the copy that an update starts, a second launch), so a writer holds the folder's shared
// lock (flock on the folder) from before it creates its temporary file until it has renamed it,
// and temporary files are removed only under the exclusive lock: what is left then was left by a
// writer that was killed.

// The writer's shared lock, for as long as it lives. Only system calls that are async-signal-safe,
// so that the crash handler can take it too. A folder that cannot be opened or locked is written
// without the lock; then it can't be cleaned either.
class PartialFileWriterLock {
 public:
  explicit PartialFileWriterLock(const char* folder) noexcept;
  ~PartialFileWriterLock();
  PartialFileWriterLock(const PartialFileWriterLock&) = delete;
  PartialFileWriterLock& operator=(const PartialFileWriterLock&) = delete;

 private:
  int fd_ = -1;
};

// Removes the ".partial" files in `folder` unless a writer holds its lock (then they stay for a
// later call). Returns whether it could look.
bool removeStalePartialFiles(const std::filesystem::path& folder);

}  // namespace velloran
