#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace velloran {

// Per-field change notifications for a view model, which views use to redraw what they read.
//
// A view model names its observed fields in an enumeration, keeps one `Observable` of it and makes
// every change to an observed field through it:
//
//   class PlayerViewModel {
//    public:
//     enum class Field { title, volumes };
//     Observable<Field>& observable() { return observable_; }
//     void setTitle(std::string title) {
//       observable_.assign(Field::title, title_, std::move(title));    // silent when equal
//     }
//     void setVolume(AppID id, Volume volume) {
//       observable_.edit(Field::volumes, volumes_, [&](auto& map) { map[id] = volume; });
//     }
//    private:
//     Observable<Field> observable_;
//     std::string title_;
//     std::unordered_map<AppID, Volume> volumes_;
//   };
//
//   auto subscription = model.observable().observe([&](auto field) { redraw(field); });
//
// The rules a view relies on:
// - `assign` stores a whole new value and notifies only when it differs from the current one (by
//   the type's `==`, or the equality given); an equal value is stored silently.
// - `replace` stores a whole new value of a type without equality and always notifies.
// - `edit` changes the field in place (one map entry set or removed, an insertion, an increment)
//   and always notifies, even when the edit changed nothing.
// - Observers are called synchronously, after the field has changed, in the order they subscribed,
//   once per change, with the field's name.
// - An observer may subscribe or unsubscribe observers, and change fields, while it is being
//   notified. An observer removed meanwhile is not called again; one added meanwhile first hears
//   of the next change.
//
// Like the view models it serves, an `Observable` and its subscriptions belong to the main thread:
// every call, and the destruction of every subscription, happens there.
template <class Field>
class Observable {
 public:
  using Observer = std::function<void(Field)>;

 private:
  struct Entry {
    std::uint64_t id;
    Observer observer;
    bool isSubscribed = true;
  };
  struct Observers {
    std::uint64_t nextID = 0;
    std::vector<std::shared_ptr<Entry>> entries;

    void remove(std::uint64_t id) {
      const auto found = std::find_if(entries.begin(), entries.end(),
                                      [id](const auto& entry) { return entry->id == id; });
      if (found == entries.end()) return;
      (*found)->isSubscribed = false;
      entries.erase(found);
    }
  };

 public:
  // One observer's registration: it ends when the subscription is destroyed or cancelled. A
  // subscription may outlive its Observable; it then does nothing.
  class [[nodiscard]] Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : observers_(std::move(other.observers_)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        cancel();
        observers_ = std::move(other.observers_);
        id_ = other.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
      if (auto observers = observers_.lock()) observers->remove(id_);
      observers_.reset();
    }

   private:
    friend class Observable;
    Subscription(std::weak_ptr<Observers> observers, std::uint64_t id)
        : observers_(std::move(observers)), id_(id) {}

    std::weak_ptr<Observers> observers_;
    std::uint64_t id_ = 0;
  };

  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // Calls `observer` with the field's name after every change of an observed field.
  Subscription observe(Observer observer) {
    const auto id = observers_->nextID++;
    observers_->entries.push_back(std::make_shared<Entry>(Entry{id, std::move(observer)}));
    return Subscription(observers_, id);
  }

  // Stores `value` in `storage`, the field's stored value; notifies only when it differs.
  // Returns whether it differed.
  template <std::equality_comparable T>
  bool assign(Field field, T& storage, std::type_identity_t<T> value) {
    return assign(field, storage, std::move(value), std::equal_to<T>());
  }

  // The same, with the field's own notion of equality.
  template <class T, class Equal>
  bool assign(Field field, T& storage, std::type_identity_t<T> value, Equal&& equal) {
    if (std::invoke(std::forward<Equal>(equal), std::as_const(storage), std::as_const(value))) {
      return false;
    }
    storage = std::move(value);
    notify(field);
    return true;
  }

  // Stores `value` in `storage` and notifies: for fields whose type has no equality.
  template <class T>
  void replace(Field field, T& storage, std::type_identity_t<T> value) {
    storage = std::move(value);
    notify(field);
  }

  // Runs `change` on `storage` in place, then notifies; gives back what `change` returns.
  template <class T, class Change>
  decltype(auto) edit(Field field, T& storage, Change&& change) {
    if constexpr (std::is_void_v<std::invoke_result_t<Change, T&>>) {
      std::invoke(std::forward<Change>(change), storage);
      notify(field);
    } else {
      decltype(auto) result = std::invoke(std::forward<Change>(change), storage);
      notify(field);
      return result;
    }
  }

  // Tells every observer that `field` changed.
  void notify(Field field) {
    // A copy, so that observers may subscribe and unsubscribe while being notified.
    const auto entries = observers_->entries;
    for (const auto& entry : entries) {
      if (entry->isSubscribed) entry->observer(field);
    }
  }

 private:
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace velloran
