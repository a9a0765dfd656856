#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velloran {

// Reads the stack of another thread of this process: a real-time signal (SIGRTMAX - 3) asks the
// thread to walk its own stack in a handler, which stores the addresses in a fixed buffer and
// posts a semaphore. One sample at a time; a thread that does not run the handler within the wait
// (it is stopped, or the signal is blocked there) gives no stack.
namespace ThreadSampler {

void install();
void uninstall();
// The thread's instruction addresses, innermost first; none when it did not answer in time.
std::optional<std::vector<std::uint64_t>> sample(pid_t thread, std::chrono::milliseconds wait);

}  // namespace ThreadSampler

}  // namespace velloran
