#pragma once

#include <cstdint>
#include <memory>

namespace velloran {

class FileDescriptor;

// Names the process at the other end of a connected socket: the credentials it connected with,
// the time it started, and a handle on that very process (a pidfd) that outlives any reuse of its
// process id, so later looks at the process can tell whether it is still the one that connected.
// Made only by CodeSigning::peerAuditToken. Copies share the handle.
class AuditToken {
 public:
  std::int32_t processIdentifier() const { return processIdentifier_; }
  std::uint32_t userIdentifier() const { return userIdentifier_; }
  std::uint32_t groupIdentifier() const { return groupIdentifier_; }
  // When the process started, in clock ticks after boot, as the kernel reports it.
  std::uint64_t startTime() const { return startTime_; }

  // Equal when they name the same process with the same credentials.
  friend bool operator==(const AuditToken& a, const AuditToken& b) {
    return a.processIdentifier_ == b.processIdentifier_ && a.userIdentifier_ == b.userIdentifier_ &&
           a.groupIdentifier_ == b.groupIdentifier_ && a.startTime_ == b.startTime_;
  }

 private:
  friend class CodeSigning;
  AuditToken(std::int32_t processIdentifier, std::uint32_t userIdentifier,
             std::uint32_t groupIdentifier, std::uint64_t startTime,
             std::shared_ptr<const FileDescriptor> process)
      : processIdentifier_(processIdentifier),
        userIdentifier_(userIdentifier),
        groupIdentifier_(groupIdentifier),
        startTime_(startTime),
        process_(std::move(process)) {}

  std::int32_t processIdentifier_ = 0;
  std::uint32_t userIdentifier_ = 0;
  std::uint32_t groupIdentifier_ = 0;
  std::uint64_t startTime_ = 0;
  std::shared_ptr<const FileDescriptor> process_;
};

}  // namespace velloran
