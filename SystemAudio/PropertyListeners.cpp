#include "SystemAudio/PropertyListeners.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include "Domain/HashCombine.hpp"
#include "Platform/CoreAudio/AudioSystem.hpp"
#include "SystemAudio/AudioLog.hpp"
#include "SystemAudio/FourCharCode.hpp"

namespace velloran {
namespace {

constexpr AudioPropertyAddress globalAddress(AudioPropertySelector selector) {
  return {selector, AudioScope::global, AudioElement::main};
}

}  // namespace

std::size_t PropertyListeners::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t seed = std::hash<AudioObject>{}(key.object);
  hashCombine(seed, std::hash<AudioPropertySelector>{}(key.selector));
  return seed;
}

PropertyListeners::PropertyListeners(std::string label, std::function<void()> onChange)
    : queue_(DispatchQueue::make(std::move(label))), onChange_(std::move(onChange)) {}

bool PropertyListeners::listen(AudioPropertySelector selector, AudioObject object) {
  return listeners_.withLock([&](Table& table) {
    const Key key{object, selector};
    if (table.contains(key)) return false;
    // The block holds only the change action, never this instance, so a registration never
    // keeps the instance alive.
    auto block = std::make_shared<const AudioPropertyListener>(
        [onChange = onChange_](std::span<const AudioPropertyAddress>) { onChange(); });
    const OSStatus status =
        AudioSystem::addPropertyListenerBlock(object.id, globalAddress(selector), queue_, block);
    if (status != AudioStatus::noError) {
      audioLog().error("Can't watch %s on object %u: OSStatus %d", fourCharCode(selector),
                       object.id, status);
      return false;
    }
    table.emplace(key, Listener{std::move(block)});
    return true;
  });
}

bool PropertyListeners::watch(AudioPropertySelector selector,
                              std::span<const AudioObject> objects) {
  const std::unordered_set<AudioObject> wanted(objects.begin(), objects.end());
  const auto stale = listeners_.withLock([&](const Table& table) {
    std::vector<Key> keys;
    for (const auto& [key, listener] : table) {
      if (key.selector == selector && !wanted.contains(key.object)) keys.push_back(key);
    }
    return keys;
  });
  // Each step looks its key up again under the lock, so a removeAll() running meanwhile never
  // makes a key end twice.
  for (const Key& key : stale) unregister(key);

  bool registered = false;
  for (const AudioObject object : wanted) {
    if (listen(selector, object)) registered = true;
  }
  return registered;
}

void PropertyListeners::removeAll() {
  const auto keys = listeners_.withLock([](const Table& table) {
    std::vector<Key> all;
    all.reserve(table.size());
    for (const auto& [key, listener] : table) all.push_back(key);
    return all;
  });
  for (const Key& key : keys) unregister(key);
}

void PropertyListeners::unregister(const Key& key) {
  // The block is let go of after the lock is released.
  const AudioPropertyListenerBlock block = listeners_.withLock([&](Table& table) {
    const auto entry = table.find(key);
    if (entry == table.end()) return AudioPropertyListenerBlock();
    AudioPropertyListenerBlock registered = std::move(entry->second.block);
    table.erase(entry);
    // A refusal is ignored: the key is out of the table either way.
    static_cast<void>(AudioSystem::removePropertyListenerBlock(
        key.object.id, globalAddress(key.selector), queue_, registered));
    return registered;
  });
}

}  // namespace velloran
