#include "SystemAudio/DefaultOutputChanges.hpp"

#include <memory>

#include "SystemAudio/AudioObject.hpp"
#include "SystemAudio/PropertyListeners.hpp"

namespace velloran {

AsyncStream<ChangeSignal> defaultOutputChanges() {
  using Continuation = AsyncStream<ChangeSignal>::Continuation;
  return AsyncStream<ChangeSignal>(BufferingPolicy::newest(1), [](Continuation continuation) {
    auto listeners =
        std::make_shared<PropertyListeners>("app.corbelwick.velloran.output-device",
                                            [continuation] { continuation.yield(ChangeSignal{}); });
    listeners->listen(AudioSelector::defaultOutputDevice, AudioObject::system);
    continuation.yield(ChangeSignal{});
    // The termination action owns the listeners until the stream ends. (Until then the listeners'
    // block holds the stream and the stream holds this action; the end breaks that cycle.)
    continuation.onTermination([listeners](TerminationReason) { listeners->removeAll(); });
  });
}

}  // namespace velloran
