#pragma once

#include <coroutine>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Bridge/BridgeError.hpp"

namespace velloran::testing {

// What a scripted upstream of a frame reader answers at once: a chunk, the end of input (no
// chunk), or a failure thrown where the reader awaits it.
struct ReadyChunk {
  std::optional<std::vector<std::uint8_t>> chunk;
  std::optional<BridgeError> failure;

  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  std::optional<std::vector<std::uint8_t>> await_resume() {
    if (failure) throw *failure;
    return std::move(chunk);
  }
};

}  // namespace velloran::testing
