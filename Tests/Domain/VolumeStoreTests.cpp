/*
 * Tests VolumeStoreClient, which keeps the per-app volume table as compact JSON bytes under
 * kAppVolumesKey in user defaults. load returns an empty table for anything it cannot fully read,
 * clamps levels and defaults the mute flag, and leaves what is stored untouched. save replaces the
 * whole entry, or keeps the old one when the table cannot be encoded. The fixture points
 * XDG_CONFIG_HOME at a fresh temporary folder, so each test sees defaults of its own. Later tests
 * show the defaults are looked up on each call and how a suite name is chosen.
 */
#include "Domain/VolumeStore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

using Volumes = VolumeStoreClient::Volumes;

constexpr const char* kSuite = "app.corbelwick.velloran.volume-tests";

// Bytes as the store keeps them.
PlistValue storedBytes(std::string_view text) {
  return PlistValue(PlistValue::Data(text.begin(), text.end()));
}

// Reads the entry as text for an exact byte comparison, or "<no data>" when dataForKey gives
// nothing.
std::string storedText(const UserDefaults& defaults) {
  const auto bytes = defaults.dataForKey(kAppVolumesKey);
  if (!bytes) return "<no data>";
  return std::string(bytes->begin(), bytes->end());
}

// Every test gets user defaults of its own in a fresh configuration folder.
class VolumeStoreTests : public ::testing::Test {
 protected:
  std::shared_ptr<UserDefaults> standard() const { return UserDefaults::standard(); }

  // Declared before config_ so the folder exists when config_ points XDG_CONFIG_HOME into it, and
  // so config_ is destroyed before the folder.
  testsupport::TemporaryFolder home_;
  testsupport::ScopedEnvironment config_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
};

// One load scenario: what is stored beforehand, with nullopt meaning the key is removed, and the
// table load must return.
struct LoadCase {
  const char* name;
  std::optional<PlistValue> stored;
  Volumes expected;
};

// A damaged document must not exhaust the stack, however deeply it nests.
PlistValue deeplyNested() {
  // Opens and closes 200,000 brackets inside an unknown member; entry a must still load at 0.5.
  constexpr size_t kDepth = 200'000;
  return storedBytes(R"({"a":{"level":0.5,"extra":)" + std::string(kDepth, '[') +
                     std::string(kDepth, ']') + "}}");
}

const std::vector<LoadCase>& loadCases() {
  // Only data holding a JSON object whose every member is an object with a numeric level loads. In
  // the clamping row, level 3 becomes 1.0 and -1 becomes 0.0, and a missing isMuted is read as
  // false, as is a null isMuted in the row after.
  static const std::vector<LoadCase> cases = {
      {"nothing stored", std::nullopt, {}},
      {"text entry", PlistValue("{\"a\":{\"level\":0.5}}"), {}},
      {"number entry", PlistValue(42), {}},
      {"dictionary entry", PlistValue(PlistValue::Dictionary{{"a", 0.5}}), {}},
      {"not JSON", storedBytes("{\"a\":"), {}},
      {"trailing garbage", storedBytes("{} {}"), {}},
      {"invalid UTF-8", storedBytes("{\"\xff\":{\"level\":0.5}}"), {}},
      {"array at the top", storedBytes("[{\"level\":0.5}]"), {}},
      {"null at the top", storedBytes("null"), {}},
      {"empty object", storedBytes("{}"), {}},
      {"one bad member discards the table",
       storedBytes(R"({"a":{"level":0.5},"b":{"level":"0.5"},"c":{"level":0.25,"isMuted":true}})"),
       {}},
      {"member that is null", storedBytes(R"({"a":null})"), {}},
      {"member without a level", storedBytes(R"({"a":{"isMuted":true}})"), {}},
      {"mute flag as text", storedBytes(R"({"a":{"level":0.5,"isMuted":"true"}})"), {}},
      {"levels clamped, missing mute flag is false",
       storedBytes(R"({"a":{"level":3},"b":{"isMuted":true,"level":-1},"c":{"level":0.25}})"),
       {{AppID("a"), Volume(1.0, false)},
        {AppID("b"), Volume(0.0, true)},
        {AppID("c"), Volume(0.25, false)}}},
      {"unknown members ignored",
       storedBytes(R"({"a":{"level":0.5,"isMuted":null,"extra":[1,{"x":2}]}})"),
       {{AppID("a"), Volume(0.5, false)}}},
      {"deeply nested unknown member", deeplyNested(), {{AppID("a"), Volume(0.5, false)}}},
      {"empty-text identity",
       storedBytes(R"({"":{"level":0.5,"isMuted":true}})"),
       {{AppID(""), Volume(0.5, true)}}},
  };
  return cases;
}

TEST_F(VolumeStoreTests, LoadForgivesAndNeverRepairs) {
  const auto& store = VolumeStoreClient::live();
  for (const auto& loadCase : loadCases()) {
    SCOPED_TRACE(loadCase.name);
    const auto defaults = standard();
    if (loadCase.stored) {
      defaults->set(*loadCase.stored, kAppVolumesKey);
    } else {
      defaults->removeObjectForKey(kAppVolumesKey);
    }
    EXPECT_EQ(store.load(), loadCase.expected);
    // Whatever was there stays until the next save.
    EXPECT_EQ(defaults->objectForKey(kAppVolumesKey), loadCase.stored);
  }
}

TEST_F(VolumeStoreTests, SaveWritesCompactJSONWithTheLevelFirst) {
  const auto& store = VolumeStoreClient::live();
  store.save({{AppID("com.example.player"), Volume(0.5, false)}});
  // Written without spaces, level before isMuted, and isMuted is written even when false.
  EXPECT_EQ(storedText(*standard()), R"({"com.example.player":{"level":0.5,"isMuted":false}})");

  // An empty table is an empty object, not a removed entry.
  store.save({});
  EXPECT_EQ(storedText(*standard()), "{}");
  EXPECT_EQ(store.load(), Volumes{});
}

TEST_F(VolumeStoreTests, SaveThenLoadGivesTheTableBackWhole) {
  const auto& store = VolumeStoreClient::live();
  // Saved first so the next save can show it replaces the table rather than merging with it.
  store.save({{AppID("com.example.gone"), Volume(0.2, true)}});
  // The table is stored as given: unity volumes stay, and nothing of the earlier table survives.
  const Volumes volumes = {
      {AppID("com.example.player"), Volume(0.1, false)},
      {AppID("com.example.muted"), Volume(1.0, true)},
      {AppID("com.example.unity"), Volume::unity},
      {AppID("/Applications/Café Player.app"), Volume(1e-300, false)},
      {AppID(""), Volume(0.0, false)},
  };
  store.save(volumes);
  EXPECT_EQ(store.load(), volumes);
}

TEST_F(VolumeStoreTests, UnencodableTableLeavesThePreviousEntry) {
  const auto& store = VolumeStoreClient::live();
  const Volumes volumes = {{AppID("com.example.player"), Volume(0.5, true)}};
  store.save(volumes);
  // Kept as text so the check covers the exact stored bytes, not just the decoded table.
  const std::string before = storedText(*standard());
  // An identity that is not UTF-8 cannot be written as JSON.
  store.save({{AppID("\xff\xfe"), Volume(0.5, false)}, {AppID("b"), Volume(0.5, false)}});
  // The valid entry b is not written either; the save fails as a whole.
  EXPECT_EQ(storedText(*standard()), before);
  EXPECT_EQ(store.load(), volumes);
}

TEST_F(VolumeStoreTests, DefaultsAreLookedUpOnEveryCall) {
  const auto& store = VolumeStoreClient::live();
  const Volumes first = {{AppID("a"), Volume(0.5, false)}};
  store.save(first);
  {
    testsupport::TemporaryFolder otherHome;
    // Pointing the variable at a second folder makes the same store read different, empty
    // defaults. Leaving the block restores the first folder, as the last expectation shows.
    testsupport::ScopedEnvironment otherConfig("XDG_CONFIG_HOME",
                                               (otherHome.path() / "config").string());
    EXPECT_EQ(store.load(), Volumes{});
    const Volumes second = {{AppID("b"), Volume(0.25, true)}};
    store.save(second);
    EXPECT_EQ(store.load(), second);
  }
  EXPECT_EQ(store.load(), first);
}

TEST_F(VolumeStoreTests, SuiteWhenItOpensOtherwiseStandard) {
  // EXPECT_EQ on the shared pointers requires the very same defaults object, not just equal
  // contents.
  EXPECT_EQ(VolumeStoreClient::defaults(std::nullopt), standard());
  EXPECT_EQ(VolumeStoreClient::defaults(kSuite), UserDefaults::suite(kSuite));
  // Names the platform refuses fall back to the standard defaults.
  for (const char* refused : {"", "bad/name", "NSGlobalDomain"}) {
    EXPECT_EQ(VolumeStoreClient::defaults(refused), standard()) << refused;
  }

  const Volumes inSuite = {{AppID("suite"), Volume(0.5, false)}};
  VolumeStoreClient::userDefaults(kSuite).save(inSuite);
  EXPECT_EQ(storedText(*UserDefaults::suite(kSuite)), R"({"suite":{"level":0.5,"isMuted":false}})");
  // The suite store wrote only into the suite, so the standard defaults still lack the key.
  EXPECT_FALSE(standard()->objectForKey(kAppVolumesKey).has_value());

  const Volumes refusedSuite = {{AppID("standard"), Volume(0.25, true)}};
  VolumeStoreClient::userDefaults("bad/name").save(refusedSuite);
  // A refused suite name falls back to the standard defaults, so live() reads what was saved
  // through it.
  EXPECT_EQ(VolumeStoreClient::live().load(), refusedSuite);

  // Without a suite name the store is the live one.
  const Volumes noSuite = {{AppID("none"), Volume(0.75, false)}};
  VolumeStoreClient::userDefaults(std::nullopt).save(noSuite);
  EXPECT_EQ(VolumeStoreClient::live().load(), noSuite);
  VolumeStoreClient::live().save(refusedSuite);
  EXPECT_EQ(VolumeStoreClient::userDefaults(std::nullopt).load(), refusedSuite);
  // Both stores agree for nullopt, while the suite keeps its own table.
  EXPECT_EQ(VolumeStoreClient::userDefaults(kSuite).load(), inSuite);
}

TEST_F(VolumeStoreTests, ReplacingSaveLeavesLoadLive) {
  const Volumes saved = {{AppID("a"), Volume(0.5, true)}};
  VolumeStoreClient::live().save(saved);
  auto store = VolumeStoreClient::live();
  // The copy's save becomes a no-op, but its load still reads the live defaults and returns the
  // earlier table.
  store.save = [](const Volumes&) {};
  store.save({{AppID("b"), Volume(0.1, false)}});
  EXPECT_EQ(store.load(), saved);
}

}  // namespace
}  // namespace velloran
