#include "Platform/CrashReporting/SignalSafeUnwind.hpp"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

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

}  // namespace

std::size_t unwindInterruptedStack(const void* signalContext, std::uint64_t* addresses,
                                   std::size_t capacity) noexcept {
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
  (void)unwindInterruptedStack(nullptr, addresses, 8);
}

}  // namespace velloran
