#pragma once

#include <sys/types.h>

#include <cstddef>

namespace velloran {

// One write, retried on EINTR; -1 with errno set on failure. A write to a pipe or socket whose
// reader is gone fails with EPIPE and raises no SIGPIPE: the signal is blocked in the calling
// thread for the length of the write and, if the write raised it, taken back before the thread's
// mask is restored. Nothing changes process-wide, so child processes still inherit the default
// SIGPIPE disposition and mask.
ssize_t writeWithoutSigpipe(int descriptor, const void* bytes, std::size_t length);

}  // namespace velloran
