#pragma once

#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

// What a test takes away from a process it starts (between fork and exec) or from one of its own
// threads, to meet the failures of the system that a machine of its own rarely shows.
namespace velloran::testsupport {

// Makes one system call fail with `error` on the calling thread, in the threads it starts and in
// the programs it executes, as an older kernel (ENOSYS), a container's filter (EPERM) or a file
// system without locks (ENOLCK) does. False when no filter could be installed.
inline bool failSystemCall(long number, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Makes the programs this process executes from now on obey file modes even when they run as
// root (as tests in containers do): a mode-000 file or a read-only folder then stops them as it
// stops any user. Root's programs get the capabilities of the bounding set, so the two that
// override file modes leave it. Nothing to do for any other user.
inline bool obeyFileModes() {
  if (::geteuid() != 0) return true;
  return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

// While it lives, the calling thread, and every thread it starts meanwhile, is held to file
// permissions as any user is, even as root: the capabilities that override them leave its
// effective set.
class HeldToFilePermissions {
 public:
  HeldToFilePermissions() {
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct held[2] = {saved_[0], saved_[1]};
    for (const unsigned capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      held[capability / 32].effective &= ~(1u << (capability % 32));
    }
    ::syscall(SYS_capset, &header_, held);
  }
  ~HeldToFilePermissions() { ::syscall(SYS_capset, &header_, saved_); }
  HeldToFilePermissions(const HeldToFilePermissions&) = delete;
  HeldToFilePermissions& operator=(const HeldToFilePermissions&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};

}  // namespace velloran::testsupport
