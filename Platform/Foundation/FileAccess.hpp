#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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

// Writes all `count` bytes at `data` to `descriptor`, going on after short writes and interrupted
// calls; false (with errno set) when a write fails or makes no progress first.
bool writeAll(int descriptor, const void* data, std::size_t count);

// Replaces the file at `path` with `bytes` so that a reader (or a crash) sees either the old or the
// new contents: a temporary file beside it (".<name>.XXXXXX"), written with `mode`, flushed and
// renamed over it. The writer holds an exclusive flock on the temporary file from before it writes
// until after the rename, so removeStaleTemporaries can tell it from one left by a writer that
// died. The folder must exist. Returns 0, or the error number of the step that failed (nothing is
// left behind then, unless the process dies first).
int writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        mode_t mode);

// Removes the temporary files of writeFileAtomically for `path` that no writer holds any more:
// those left by a process that was killed while it wrote. A temporary file that a live writer in
// any process holds is left alone, and so is anything that is not a regular file.
void removeStaleTemporaries(const std::filesystem::path& path);

// Whether a Unix-domain socket listens at `path`, as the kernel's table of them says: asking
// connects nowhere, so the listener sees no visitor. The socket file appears when the socket is
// bound, a moment before it listens; a connection in between is refused.
bool socketListensAt(const std::string& path);

}  // namespace velloran::fileaccess
