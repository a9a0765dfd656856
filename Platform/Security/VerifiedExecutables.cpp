/*
 * Caches the signer verified for a file, keyed by the file's stat identity together with the
 * anchor key in force, in a list kept in most-recently-used order under one mutex. find moves a
 * hit to the front. remember replaces any entry with the same key, puts the new one first and
 * drops the last when the list outgrows its capacity.
 */
#include "Platform/Security/VerifiedExecutables.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace velloran {

namespace {

std::int64_t nanoseconds(const timespec& time) {
  // Seconds are scaled to nanoseconds before tv_nsec is added, so two times within the same second
  // still differ.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<VerifiedExecutables::Identity> VerifiedExecutables::identity(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  return Identity{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                  nanoseconds(status.st_ctim)};
}

// A capacity of zero is raised to one, so an entry that remember stores survives its own call.
VerifiedExecutables::VerifiedExecutables(std::size_t capacity, std::chrono::nanoseconds settled)
    : capacity_(std::max<std::size_t>(capacity, 1)), settled_(settled) {}

std::optional<SigningInformation> VerifiedExecutables::find(const Identity& identity,
                                                            const PublicKey& anchor) {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(entries_, [&](const Entry& entry) {
    return entry.identity == identity && entry.anchor == anchor;
  });
  if (found == entries_.end()) return std::nullopt;
  // splice relinks the node without copying it, so found stays valid for the return below.
  entries_.splice(entries_.begin(), entries_, found);
  return found->signer;
}

void VerifiedExecutables::remember(const Identity& identity, const PublicKey& anchor,
                                   SigningInformation signer,
                                   std::chrono::system_clock::time_point checkStarted) {
  const auto started =
      std::chrono::duration_cast<std::chrono::nanoseconds>(checkStarted.time_since_epoch()).count();
  // With settled at one second and a check started at 100 s, a file changed at 99.5 s is not
  // remembered, since 99.5 > 99; this runs before locking because it reads no shared state.
  if (identity.changed > started - settled_.count()) return;
  std::lock_guard lock(mutex_);
  // Any older entry for the same file and anchor goes first, so each key appears at most once.
  std::erase_if(entries_, [&](const Entry& entry) {
    return entry.identity == identity && entry.anchor == anchor;
  });
  entries_.push_front(Entry{identity, anchor, std::move(signer)});
  // The back is the least recently used entry.
  if (entries_.size() > capacity_) entries_.pop_back();
}

std::size_t VerifiedExecutables::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace velloran
