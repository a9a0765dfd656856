#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "Platform/Security/PublicKey.hpp"
#include "Platform/Security/SigningInformation.hpp"

namespace velloran {

// Executables whose signature was found intact, remembered by file identity, so that checking the
// same file again (a host that reconnects) reads nothing. Thread-safe; holds at most `capacity`
// files and forgets the longest unused first.
//
// A file is the same file while its device, inode, size, and modification and change times are:
// any write changes the change time, and nobody can set it back. The file system's clock moves in
// ticks, though, so a write within the tick of the check could leave the times as they were; a
// file changed less than `settled` before the check began is therefore not remembered.
class VerifiedExecutables {
 public:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since the epoch
    std::int64_t changed = 0;   // nanoseconds since the epoch
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  // The identity of an open file; none when fstat fails.
  static std::optional<Identity> identity(int descriptor);

  explicit VerifiedExecutables(std::size_t capacity = 32,
                               std::chrono::nanoseconds settled = std::chrono::seconds(1));

  // Who signed the file, if it was verified under `anchor` before.
  std::optional<SigningInformation> find(const Identity& identity, const PublicKey& anchor);
  // Remembers a verified file, unless it changed less than `settled` before `checkStarted`.
  void remember(const Identity& identity, const PublicKey& anchor, SigningInformation signer,
                std::chrono::system_clock::time_point checkStarted);

  std::size_t size() const;

 private:
  struct Entry {
    Identity identity;
    PublicKey anchor;
    SigningInformation signer;
  };

  const std::size_t capacity_;
  const std::chrono::nanoseconds settled_;
  mutable std::mutex mutex_;
  // Most recently used first.
  std::list<Entry> entries_;
};

}  // namespace velloran
