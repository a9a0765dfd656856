#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "Concurrency/Mutex.hpp"
#include "Platform/CoreAudio/AudioTypes.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "SystemAudio/AudioObject.hpp"

namespace velloran {

// A set of property-listener registrations for one consumer: each is one (object, selector) pair
// in the global scope, and every notification of any of them calls one change action without
// arguments, on a serial queue of the instance's own. The change action should do no more than
// signal the consumer (a stream that keeps the newest signal), so the real work happens there.
//
//   PropertyListeners listeners("app.corbelwick.velloran.process-monitor", [refresh] {
//     refresh.yield(ChangeSignal{});
//   });
//   listeners.watch(AudioSelector::processIsRunningOutput, objects);
//   ...
//   listeners.removeAll();
//
// Owners call removeAll() before letting go of an instance: its destructor makes no audio-system
// call, so registrations still in force would keep calling the change action.
class PropertyListeners {
 public:
  struct Key {
    AudioObject object;
    AudioPropertySelector selector = 0;

    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  // Makes the queue (with `label`) and keeps the change action; nothing is registered yet.
  PropertyListeners(std::string label, std::function<void()> onChange);
  PropertyListeners(const PropertyListeners&) = delete;
  PropertyListeners& operator=(const PropertyListeners&) = delete;

  // Listens to `selector` on exactly `objects` (duplicates count once), less those whose
  // registration the audio system refused: registrations of this selector on other objects end,
  // those of other selectors stay. True when at least one new registration was made.
  bool watch(AudioPropertySelector selector, std::span<const AudioObject> objects);
  // Ends every registration of every selector.
  void removeAll();

  // Registers one (object, selector) pair unless it is already in force. A refusal is logged
  // ("Can't watch %s on object %u: OSStatus %d") and not remembered, so the next call tries
  // again. True when a new registration was made.
  bool listen(AudioPropertySelector selector, AudioObject object);

 private:
  struct Listener {
    // The very block the audio system holds, which identifies the registration when it ends.
    AudioPropertyListenerBlock block;
  };
  using Table = std::unordered_map<Key, Listener, KeyHash>;

  // Takes the key out of the table and ends its registration, if it is still there.
  void unregister(const Key& key);

  const std::shared_ptr<DispatchQueue> queue_;
  const std::function<void()> onChange_;
  // A key is in the table exactly while its registration is believed to be in force.
  Mutex<Table> listeners_;
};

}  // namespace velloran
