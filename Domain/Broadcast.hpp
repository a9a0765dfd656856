#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Mutex.hpp"

namespace velloran {

// A thread-safe holder of a current value that hands out any number of streams of it. A new stream
// starts with the current value; a value equal to the current one is not sent again; each stream
// keeps only its newest undelivered value, so a slow reader skips stale states but always ends on
// the latest. Holders exist only shared (`make`): streams refer to theirs only weakly, so a holder
// on the stack or in a plain member would leave its streams' termination handlers with nothing to
// find.
template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
  struct Key {
    explicit Key() = default;
  };

 public:
  static std::shared_ptr<Broadcast> make(T initial) {
    return std::make_shared<Broadcast>(Key{}, std::move(initial));
  }
  Broadcast(Key, T initial) : state_(State{std::move(initial), 0, {}}) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  T value() const {
    return state_.withLock([](const State& state) { return state.value; });
  }

  // The holder never finishes a stream; it ends when its reader stops or is cancelled.
  AsyncStream<T> stream() {
    using Continuation = typename AsyncStream<T>::Continuation;
    return AsyncStream<T>(BufferingPolicy::newest(1), [this](Continuation continuation) {
      // Registering and handing over the current value under one lock means a concurrent send
      // is seen either after the old value or instead of it, never lost.
      const int64_t id = state_.withLock([&](State& state) {
        const int64_t subscriber = state.nextID;
        state.continuations.emplace(subscriber, continuation);
        continuation.yield(state.value);
        state.nextID += 1;
        return subscriber;
      });
      continuation.onTermination([holder = this->weak_from_this(), id](TerminationReason) {
        if (auto self = holder.lock()) {
          self->state_.withLock([id](State& state) { state.continuations.erase(id); });
        }
      });
    });
  }

  // Stores `newValue` and hands it to every stream, unless it equals the current value. Deliveries
  // happen under the lock so that every stream sees concurrent sends in the order they took effect;
  // handing a value over only buffers it or wakes the reader on its own executor.
  void send(T newValue) {
    state_.withLock([&](State& state) {
      if (state.value == newValue) return;
      state.value = std::move(newValue);
      for (auto& [id, continuation] : state.continuations) continuation.yield(state.value);
    });
  }

  // How many streams are live; for tests and diagnostics.
  size_t subscriberCount() const {
    return state_.withLock([](const State& state) { return state.continuations.size(); });
  }

 private:
  struct State {
    T value;
    int64_t nextID;
    std::unordered_map<int64_t, typename AsyncStream<T>::Continuation> continuations;
  };
  Mutex<State> state_;
};

}  // namespace velloran
