#pragma once

#include "Concurrency/AsyncStream.hpp"
#include "SystemAudio/ChangeSignal.hpp"

namespace velloran {

// A new stream of default-output changes: one signal at once, so the consumer starts by reading
// the current default output device, then one after each change of the system object's "dOut";
// only the newest undelivered signal is kept. It never ends by itself; when its consumer stops
// or lets it go, its listener is removed. If the listener cannot be registered (the refusal is
// logged), the stream still delivers its first signal but no later ones.
AsyncStream<ChangeSignal> defaultOutputChanges();

}  // namespace velloran
