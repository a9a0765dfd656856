#include "Platform/CrashReporting/SignalSafeUnwind.hpp"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace velloran {

std::size_t unwindInterruptedStack(std::uint64_t* addresses, std::size_t capacity) noexcept {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
  std::size_t count = 0;
  bool pastSignalFrame = false;
  // The handler's frames come first; what comes before the signal frame is discarded once it is
  // found. A walk is bounded by the buffer and by a number of steps.
  for (int steps = 0; steps < 1024 && count < capacity; ++steps) {
    unw_word_t instruction = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &instruction) != 0 || instruction == 0) break;
    addresses[count++] = instruction;
    if (!pastSignalFrame && unw_is_signal_frame(&cursor) > 0) {
      pastSignalFrame = true;
      count = 0;
    }
    if (unw_step(&cursor) <= 0) break;
  }
  return count;
}

void prepareUnwinding() noexcept {
  std::uint64_t addresses[8];
  (void)unwindInterruptedStack(addresses, 8);
}

}  // namespace velloran
