#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velloran {

// Walks the stack of the calling thread from inside a signal handler, with libunwind's local
// unwinding (which takes no lock that the interrupted code could hold and allocates nothing),
// and stores the instruction addresses of the interrupted code, innermost first. `signalContext`
// is the handler's third argument, where the kernel saved the interrupted registers: the walk
// starts at the frame that holds those (the faulting instruction for a fault), so the handler's
// own frames and the kernel's signal frame are left out and none of the interrupted code is.
// When no frame matches (a runtime that delivers a signal late, from a copy of the context, as
// ThreadSanitizer does with a signal that arrives outside a blocking call), the whole walk is
// kept.
//
// `faultAddress` is the address whose access raised the signal, for a fault. When it is the
// interrupted instruction's own, that instruction could not be fetched: there is no code there
// to unwind from (a call through a null or stray pointer). The walk then stores that address and
// goes on from the caller, through the return address the call left at the top of the stack, as
// the interrupted code's own walk would have from that call (x86-64; elsewhere only the address
// is stored). Returns how many addresses were stored.
std::size_t unwindInterruptedStack(const void* signalContext,
                                   std::optional<std::uint64_t> faultAddress,
                                   std::uint64_t* addresses, std::size_t capacity) noexcept;

// Runs one walk outside any handler, so that libunwind has set up its caches before a crash.
void prepareUnwinding() noexcept;

}  // namespace velloran
