#pragma once

#include <cstddef>

namespace velloran {

// An alternate signal stack for the calling thread, so that a handler of fatal signals that runs
// on it (SA_ONSTACK) still has room when the thread has overflowed its own stack. Every thread the
// app starts calls `forThisThread()` first thing; the stack is removed and freed when the thread
// ends. A thread that has an alternate stack already (one of its own, or a sanitizer's) keeps it.
class AlternateSignalStack {
 public:
  // Enough for the crash handler's report and stack walk, with a guard page below.
  static constexpr std::size_t kSize = 64 * 1024;

  // Idempotent: gives the calling thread an alternate stack until it ends, unless it has one.
  static void forThisThread();

  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  AlternateSignalStack();
  ~AlternateSignalStack();

  // The mapping, guard page included; null when the thread kept a stack it had.
  void* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
};

}  // namespace velloran
