#include "Platform/Dispatch/AlternateSignalStack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace velloran {

void AlternateSignalStack::forThisThread() {
  // Made on the first call on each thread and destroyed when the thread ends.
  thread_local const AlternateSignalStack stack;
}

AlternateSignalStack::AlternateSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = mappingSize_ = kSize + page;
  void* memory =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  // Stacks grow downwards: a handler that overruns this one faults on the guard page instead of
  // writing over whatever lies below.
  if (::mprotect(memory, page, PROT_NONE) != 0) {
    ::munmap(memory, size);
    return;
  }
  stack_t alternate{};
  alternate.ss_sp = static_cast<char*>(memory) + page;
  alternate.ss_size = kSize;
  if (::sigaltstack(&alternate, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  mapping_ = memory;
}

AlternateSignalStack::~AlternateSignalStack() {
  if (mapping_ == nullptr) return;
  stack_t current{};
  const bool inPlace = ::sigaltstack(nullptr, &current) == 0 &&
                       (current.ss_flags & SS_DISABLE) == 0 &&
                       current.ss_sp == static_cast<char*>(mapping_) + (mappingSize_ - kSize);
  if (inPlace) {
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    if (::sigaltstack(&disabled, nullptr) != 0) return;  // still in use: leave it mapped
  }
  // Otherwise someone removed or replaced it since, and it is unused.
  ::munmap(mapping_, mappingSize_);
}

}  // namespace velloran
