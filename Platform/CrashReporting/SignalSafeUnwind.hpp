#pragma once

#include <cstddef>
#include <cstdint>

namespace velloran {

// Walks the stack of the calling thread from inside a signal handler, with libunwind's local
// unwinding (which takes no lock that the interrupted code could hold and allocates nothing),
// and stores the instruction addresses of the interrupted code, innermost first: the handler's
// own frames and the kernel's signal frame are skipped. When no signal frame is found, the whole
// walk is kept. Returns how many addresses were stored.
std::size_t unwindInterruptedStack(std::uint64_t* addresses, std::size_t capacity) noexcept;

// Runs one walk outside any handler, so that libunwind has set up its caches before a crash.
void prepareUnwinding() noexcept;

}  // namespace velloran
