/*
 * Reads and creates the small files that hold keys and certificates, turning each failure into a
 * CodeSigningError whose text names the path and the system's error string. read opens the file,
 * uses fstat to check that it is regular, private when asked and within the limit, then reads it
 * whole. create makes the file exclusively, sets its exact mode, writes and syncs it, and removes
 * it again on any failure. withoutLineBreak trims the single trailing newline that a text key file
 * may end with.
 */
#include "Platform/Security/KeyFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Security/CodeSigningError.hpp"
#include "Platform/Security/FileDescriptor.hpp"

namespace velloran::keyfile {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw CodeSigningError(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

std::vector<std::uint8_t> read(const std::filesystem::path& path, std::size_t limit,
                               bool mustBePrivate) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.isValid()) fail("Can't open", path, errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail("Can't read", path, errno);
  if (!S_ISREG(status.st_mode)) throw CodeSigningError(path.string() + " is not a regular file");
  // Any group or other permission bit fails the check: 0600 and 0400 pass, 0640 and 0604 are
  // refused.
  if (mustBePrivate && (status.st_mode & 077) != 0) {
    throw CodeSigningError(path.string() + " is readable by others; its mode must be 0600");
  }
  // Checked before the buffer is allocated, so `limit` also bounds the memory a large file could
  // claim.
  if (static_cast<std::uintmax_t>(status.st_size) > limit) {
    throw CodeSigningError(path.string() + " is too large to be a key file");
  }
  // One byte more than the limit shows a file that grew since fstat.
  std::vector<std::uint8_t> contents(limit + 1);
  std::size_t filled = 0;
  while (filled < contents.size()) {
    const ssize_t count = ::read(file.get(), contents.data() + filled, contents.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("Can't read", path, errno);
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > limit) throw CodeSigningError(path.string() + " is too large to be a key file");
  contents.resize(filled);
  return contents;
}

void create(const std::filesystem::path& path, std::span<const std::uint8_t> contents,
            mode_t mode) {
  // With O_EXCL the open fails when anything already exists at the path, so an existing file is
  // never truncated or written through.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file.isValid()) fail("Can't create", path, errno);
  // The umask may only have narrowed the mode; make it exact.
  bool written = ::fchmod(file.get(), mode) == 0;
  std::size_t done = 0;
  // Keeps fchmod's error, because the write loop is skipped when fchmod failed.
  int error = errno;
  while (written && done < contents.size()) {
    const ssize_t count = ::write(file.get(), contents.data() + done, contents.size() - done);
    if (count < 0 && errno == EINTR) continue;
    // A write that returns zero is treated as EIO so the loop can't spin without progress.
    if (count <= 0) {
      error = count < 0 ? errno : EIO;
      written = false;
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  if (written && ::fsync(file.get()) != 0) {
    error = errno;
    written = false;
  }
  if (!written) {
    // Closed before unlinking; O_EXCL guarantees this call created the file, so the unlink removes
    // only what it made.
    file.reset();
    ::unlink(path.c_str());
    fail("Can't write", path, error);
  }
}

// Removes at most one newline: "ab\n\n" becomes "ab\n".
std::span<const std::uint8_t> withoutLineBreak(std::span<const std::uint8_t> contents) {
  if (!contents.empty() && contents.back() == '\n') contents = contents.first(contents.size() - 1);
  return contents;
}

}  // namespace velloran::keyfile
