#pragma once

namespace velloran {

// "Something changed, look again": the element of the engine's signal streams, which carry no
// payload and keep only the newest undelivered signal.
struct ChangeSignal {
  friend constexpr bool operator==(ChangeSignal, ChangeSignal) = default;
};

}  // namespace velloran
