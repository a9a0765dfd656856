/*
 * Tests Observable, which calls subscribed callbacks with the field that changed. assign writes a
 * new value only when the field's equality, or a given comparison, finds it different, and returns
 * whether it wrote and notified; replace and edit notify every time, and edit passes back its
 * lambda's result. Observers live as long as their Subscription, which may be cancelled, moved,
 * reset or outlive the observable, even from inside a notification.
 */
#include "MixerFeature/Observable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velloran::observabletests {
namespace {

enum class Field { count, name, names };

class ObservableTest : public ::testing::Test {
 protected:
  Observable<Field> observable_;
  std::vector<Field> heard_;
  // Declared after observable_, so the observable exists when this initializer subscribes to it;
  // heard_ then records each notified field in order.
  Observable<Field>::Subscription subscription_ =
      observable_.observe([this](Field field) { heard_.push_back(field); });
};

TEST_F(ObservableTest, WholeAssignmentsAreSilentWhenEqualAndEditsAlwaysNotify) {
  int count = 0;
  std::optional<std::string> name;
  std::set<std::string> names;

  EXPECT_FALSE(observable_.assign(Field::count, count, 0));
  EXPECT_FALSE(observable_.assign(Field::name, name, std::nullopt));
  EXPECT_TRUE(heard_.empty());

  EXPECT_TRUE(observable_.assign(Field::count, count, 1));
  EXPECT_TRUE(observable_.assign(Field::name, name, "a"));
  EXPECT_FALSE(observable_.assign(Field::name, name, "a"));
  EXPECT_TRUE(observable_.assign(Field::name, name, std::nullopt));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(heard_, (std::vector<Field>{Field::count, Field::name, Field::name}));

  // The field's own equality decides.
  heard_.clear();
  const auto sameLength = [](const auto& a, const auto& b) { return a.size() == b.size(); };
  std::string word = "abc";
  // sameLength finds "abc" and "xyz" equal, so the word keeps its old text and nothing is heard.
  EXPECT_FALSE(observable_.assign(Field::name, word, "xyz", sameLength));
  EXPECT_EQ(word, "abc");
  EXPECT_TRUE(observable_.assign(Field::name, word, "xy", sameLength));
  EXPECT_EQ(word, "xy");

  // Replacing and editing notify even when nothing changes.
  observable_.replace(Field::count, count, 1);
  observable_.edit(Field::names, names, [](auto& set) { set.insert("a"); });
  const bool inserted =
      observable_.edit(Field::names, names, [](auto& set) { return set.insert("a").second; });
  EXPECT_FALSE(inserted);
  EXPECT_EQ(heard_, (std::vector<Field>{Field::name, Field::count, Field::names, Field::names}));
}

TEST_F(ObservableTest, ObserversMayComeAndGoWhileBeingNotified) {
  std::vector<std::string> log;
  Observable<Field>::Subscription second;
  Observable<Field>::Subscription late;
  bool addedLate = false;
  auto first = observable_.observe([&](Field) {
    log.push_back("first");
    // Ends the next observer before it is reached, and adds one that hears only later changes.
    second.cancel();
    // Guarded so the late observer is added once; without it every notification would add another.
    if (!addedLate) late = observable_.observe([&](Field) { log.push_back("late"); });
    addedLate = true;
  });
  second = observable_.observe([&](Field) { log.push_back("second"); });

  observable_.notify(Field::count);
  // Only first ran: second was cancelled before its turn, and late, added during this
  // notification, is called from the next one on. The fixture's own observer also heard each
  // notification, hence two entries after two calls.
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
  log.clear();
  observable_.notify(Field::count);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "late"}));
  EXPECT_EQ(heard_.size(), 2u);

  // A moved subscription still ends its observer; a destroyed one does too.
  log.clear();
  auto moved = std::move(first);
  // Assigning an empty Subscription to the one that took over first's observer ends it.
  moved = Observable<Field>::Subscription();
  late.cancel();
  subscription_.cancel();
  observable_.notify(Field::name);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(heard_.size(), 2u);
}

TEST(ObservableLifetimeTest, SubscriptionMayOutliveItsObservable) {
  Observable<Field>::Subscription subscription;
  {
    Observable<Field> observable;
    subscription = observable.observe([](Field) {});
  }
  // Cancelling after the observable is gone must not touch it; the test passes by not crashing.
  subscription.cancel();
  SUCCEED();
}

}  // namespace
}  // namespace velloran::observabletests
