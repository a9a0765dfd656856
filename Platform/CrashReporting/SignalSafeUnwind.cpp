#include "Platform/CrashReporting/SignalSafeUnwind.hpp"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace velloran {
namespace {

struct Registers {
  unw_word_t instruction = 0;
  unw_word_t stack = 0;
};

bool readRegisters(unw_cursor_t& cursor, Registers& registers) {
  return unw_get_reg(&cursor, UNW_REG_IP, &registers.instruction) == 0 &&
         unw_get_reg(&cursor, UNW_REG_SP, &registers.stack) == 0;
}

// Walks from `cursor` on, after the `count` addresses stored already.
std::size_t walk(unw_cursor_t& cursor, std::uint64_t* addresses, std::size_t count,
                 std::size_t capacity) {
  for (int steps = 0; steps < 1024 && count < capacity; ++steps) {
    Registers frame;
    if (!readRegisters(cursor, frame) || frame.instruction == 0) break;
    addresses[count++] = frame.instruction;
    if (unw_step(&cursor) <= 0) break;
  }
  return count;
}

// The context of the caller of a call that jumped to where no code is: the call pushed its return
// address and did nothing else, so the caller's frame is the interrupted one with that address
// popped. The stack is read with a system call, which fails rather than faults on a bad address.
bool callerOfFailedCall(const void* signalContext, unw_context_t& caller) {
#if defined(__x86_64__)
  caller = {};
  caller.uc_mcontext = static_cast<const ucontext_t*>(signalContext)->uc_mcontext;
  auto& registers = caller.uc_mcontext.gregs;
  std::uint64_t returnAddress = 0;
  iovec local{&returnAddress, sizeof returnAddress};
  iovec remote{reinterpret_cast<void*>(registers[REG_RSP]), sizeof returnAddress};
  if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) !=
      static_cast<ssize_t>(sizeof returnAddress)) {
    return false;
  }
  registers[REG_RIP] = static_cast<greg_t>(returnAddress);
  registers[REG_RSP] += static_cast<greg_t>(sizeof returnAddress);
  return true;
#else
  (void)signalContext;
  (void)caller;
  return false;
#endif
}

}  // namespace

std::size_t unwindInterruptedStack(const void* signalContext,
                                   std::optional<std::uint64_t> faultAddress,
                                   std::uint64_t* addresses, std::size_t capacity) noexcept {
  // Where the signal interrupted the thread, read through libunwind so that no register layout
  // is spelled out here. A fault's context is not a call site, hence the signal-frame flag.
  Registers interrupted;
  bool knowsInterrupted = false;
  if (signalContext != nullptr) {
    unw_cursor_t saved;
    auto* context = static_cast<unw_context_t*>(const_cast<void*>(signalContext));
    knowsInterrupted = unw_init_local2(&saved, context, UNW_INIT_SIGNAL_FRAME) == 0 &&
                       readRegisters(saved, interrupted);
  }

  if (knowsInterrupted && faultAddress == interrupted.instruction && capacity > 0) {
    addresses[0] = interrupted.instruction;
    unw_context_t caller;
    unw_cursor_t cursor;
    // An ordinary frame, whose address is a return address, unlike the signal frame above.
    if (!callerOfFailedCall(signalContext, caller) || unw_init_local(&cursor, &caller) != 0)
      return 1;
    return walk(cursor, addresses, 1, capacity);
  }

  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
  std::size_t count = 0;
  bool reachedInterrupted = false;
  // The handler's frames come first and are discarded once the interrupted frame is reached. A
  // walk is bounded by the buffer and by a number of steps.
  for (int steps = 0; steps < 1024 && count < capacity; ++steps) {
    Registers frame;
    if (!readRegisters(cursor, frame) || frame.instruction == 0) break;
    if (knowsInterrupted && !reachedInterrupted && frame.instruction == interrupted.instruction &&
        frame.stack == interrupted.stack) {
      reachedInterrupted = true;
      count = 0;
    }
    addresses[count++] = frame.instruction;
    if (unw_step(&cursor) <= 0) break;
  }
  return count;
}

void prepareUnwinding() noexcept {
  std::uint64_t addresses[8];
  (void)unwindInterruptedStack(nullptr, std::nullopt, addresses, 8);
}

}  // namespace velloran
