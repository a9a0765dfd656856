#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Folders.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Foundation/PropertyListSerialization.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Tests/Foundation/FinishesWithin.hpp"
#include "Tests/Foundation/HandMadePropertyLists.hpp"
#include "Tests/Support/LogMessages.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSuite = "app.corbelwick.velloran.tests";
using testsupport::finishesWithin;
using testsupport::kPatience;

class UserDefaultsTests : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.path() / "config" / "velloran-defaults"; }
  fs::path file(std::string_view domain = kSuite) const {
    return folder() / (std::string(domain) + ".plist");
  }
  std::set<std::string> filesInFolder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder()))
      names.insert(entry.path().filename());
    return names;
  }

  testsupport::TemporaryFolder home_;
  testsupport::ScopedEnvironment config_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
};

const PlistValue::Dictionary& everyKind() {
  static const PlistValue::Dictionary values = {
      {"isWelcomeDismissed", true},
      {"no", false},
      {"integer", -42},
      {"largest", std::numeric_limits<std::int64_t>::max()},
      {"real", 0.1},
      {"text", "héllo ✓"},
      {"appVolumes", PlistValue::Data{'{', '}', 0, 0xff}},
      {"date", Date{750'000'000.25}},
      {"array", PlistValue::Array{1, "two", PlistValue::Array{false}}},
      {"upToDateCheck", PlistValue::Dictionary{{"build", "42"}, {"date", Date{-5.5}}}},
      {"empty", PlistValue::Dictionary{}},
  };
  return values;
}

TEST_F(UserDefaultsTests, EveryKindSurvivesAnotherProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: a process of its own, which ends without any clean-up of ours.
    const auto defaults = UserDefaults::suite(kSuite);
    for (const auto& [key, value] : everyKind()) defaults->set(value, key);
    ::_exit(defaults->objectForKey("empty").has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto defaults = UserDefaults::suite(kSuite);
  for (const auto& [key, value] : everyKind()) EXPECT_EQ(defaults->objectForKey(key), value) << key;
  EXPECT_TRUE(defaults->boolForKey("isWelcomeDismissed"));
  EXPECT_EQ(defaults->integerForKey("integer"), -42);
  EXPECT_EQ(defaults->doubleForKey("real"), 0.1);
  EXPECT_EQ(defaults->stringForKey("text"), "héllo ✓");
  EXPECT_EQ(defaults->dataForKey("appVolumes"), (PlistValue::Data{'{', '}', 0, 0xff}));
  EXPECT_EQ(defaults->arrayForKey("array")->size(), 3u);
  EXPECT_EQ(defaults->dictionaryForKey("upToDateCheck")->at("build"), PlistValue("42"));
  EXPECT_EQ(testsupport::readFile(file()).substr(0, 8), "bplist00");
}

TEST_F(UserDefaultsTests, OneObjectPerDomainAndAFreshReadOnceReleased) {
  auto first = UserDefaults::suite(kSuite);
  auto second = UserDefaults::suite(kSuite);
  EXPECT_EQ(first.get(), second.get());
  first->set(7, "count");
  EXPECT_EQ(second->integerForKey("count"), 7);

  const std::weak_ptr<UserDefaults> watch = first;
  first.reset();
  second.reset();
  ASSERT_TRUE(watch.expired());
  // Once released, the next open reads the file again.
  const auto changed = PropertyListSerialization::data(PlistValue::Dictionary{{"count", 9}},
                                                       PropertyListFormat::xml);
  testsupport::writeFile(file(), std::string(changed->begin(), changed->end()));
  EXPECT_EQ(UserDefaults::suite(kSuite)->integerForKey("count"), 9);
}

TEST_F(UserDefaultsTests, StandardIsTheFallbackDomainForAProgramWithoutIdentifier) {
  const auto standard = UserDefaults::standard();
  EXPECT_EQ(standard->domain(), "app.corbelwick.velloran");
  EXPECT_EQ(standard->filePath(), file("app.corbelwick.velloran"));
  EXPECT_EQ(UserDefaults::suite("app.corbelwick.velloran").get(), standard.get());
  EXPECT_NE(UserDefaults::suite(kSuite).get(), standard.get());
}

TEST_F(UserDefaultsTests, TypedGettersAcceptOnlyTheirKinds) {
  const auto defaults = UserDefaults::suite(kSuite);
  const std::vector<std::pair<const char*, PlistValue>> stored = {
      {"true", true},  {"two", 2},
      {"half", 0.5},   {"yes", "YES"},
      {"no", "no"},    {"bytes", PlistValue::Data{1}},
      {"huge", 1e300}, {"nan", std::nan("")},
      {"text", "3"},
  };
  for (const auto& [key, value] : stored) defaults->set(value, key);

  EXPECT_FALSE(defaults->boolForKey("absent"));
  EXPECT_TRUE(defaults->boolForKey("true"));
  EXPECT_TRUE(defaults->boolForKey("two"));
  EXPECT_TRUE(defaults->boolForKey("half"));
  EXPECT_TRUE(defaults->boolForKey("yes"));
  EXPECT_FALSE(defaults->boolForKey("no"));
  EXPECT_FALSE(defaults->boolForKey("bytes"));

  EXPECT_EQ(defaults->integerForKey("absent"), 0);
  EXPECT_EQ(defaults->integerForKey("true"), 1);
  EXPECT_EQ(defaults->integerForKey("half"), 0);
  EXPECT_EQ(defaults->integerForKey("huge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(defaults->integerForKey("nan"), 0);
  EXPECT_EQ(defaults->integerForKey("text"), 0);
  EXPECT_EQ(defaults->doubleForKey("two"), 2.0);
  EXPECT_EQ(defaults->doubleForKey("text"), 0.0);

  EXPECT_EQ(defaults->dataForKey("bytes"), PlistValue::Data{1});
  EXPECT_FALSE(defaults->dataForKey("text").has_value());
  EXPECT_FALSE(defaults->dataForKey("absent").has_value());
  EXPECT_FALSE(defaults->stringForKey("two").has_value());
  EXPECT_FALSE(defaults->arrayForKey("text").has_value());
  EXPECT_FALSE(defaults->dictionaryForKey("bytes").has_value());

  defaults->removeObjectForKey("bytes");
  EXPECT_FALSE(defaults->objectForKey("bytes").has_value());
}

TEST_F(UserDefaultsTests, ReadingCreatesNothingAndWritesLeaveOnlyThePrivateDomainFile) {
  const auto defaults = UserDefaults::suite(kSuite);
  EXPECT_FALSE(defaults->objectForKey("a").has_value());
  defaults->removeObjectForKey("a");
  EXPECT_FALSE(fs::exists(home_.path() / "config"));

  for (int index = 0; index < 5; ++index) defaults->set(index, "key" + std::to_string(index));
  defaults->removeObjectForKey("key0");
  EXPECT_EQ(filesInFolder(), std::set<std::string>{std::string(kSuite) + ".plist"});
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(home_.path() / "config").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const std::string bytes = testsupport::readFile(file());
  const auto onDisk =
      PropertyListSerialization::propertyList(PlistValue::Data(bytes.begin(), bytes.end()));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->asDictionary()->size(), 4u);
  EXPECT_EQ(onDisk->asDictionary()->count("key0"), 0u);
}

TEST_F(UserDefaultsTests, DamagedFilesAreMovedAsideAndTheDomainStartsEmpty) {
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Damage> damages = {
      {"not a plist",
       [](const fs::path& path) { testsupport::writeFile(path, "{\"appVolumes\": 1}"); }},
      {"truncated binary",
       [](const fs::path& path) { testsupport::writeFile(path, "bplist00\xd1\x01"); }},
      {"an array at the top",
       [](const fs::path& path) {
         testsupport::writeFile(path, "<plist version=\"1.0\"><array><true/></array></plist>");
       }},
      {"a folder", [](const fs::path& path) { fs::create_directories(path / "inside"); }},
      {"nested 200,000 levels, binary",
       [](const fs::path& path) {
         testsupport::writeFile(path, handmade::binaryDictionary(200'000));
       }},
      {"nested 200,000 levels, XML",
       [](const fs::path& path) {
         testsupport::writeFile(path, handmade::xmlDictionary(200'000));
       }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(folder());
    damage.make(file());
    const auto before = fs::is_regular_file(file()) ? testsupport::readFile(file()) : std::string();
    {
      const auto defaults = UserDefaults::suite(kSuite);
      EXPECT_FALSE(defaults->objectForKey("appVolumes").has_value());
      const auto names = filesInFolder();
      ASSERT_EQ(names.size(), 1u);
      const fs::path aside = folder() / *names.begin();
      EXPECT_EQ(aside.filename().string().rfind(std::string(kSuite) + ".plist.corrupt-", 0), 0u)
          << aside;
      if (!before.empty()) {
        EXPECT_EQ(testsupport::readFile(aside), before);
      }
      defaults->set(true, "isWelcomeDismissed");
    }
    EXPECT_TRUE(UserDefaults::suite(kSuite)->boolForKey("isWelcomeDismissed"));
  }
}

TEST_F(UserDefaultsTests, ASecondDamagedFileNeverReplacesTheFirst) {
  for (const char* contents : {"first", "second"}) {
    testsupport::writeFile(file(), contents);
    EXPECT_TRUE(UserDefaults::suite(kSuite)->dictionaryForKey("x") == std::nullopt);
  }
  std::set<std::string> kept;
  for (const auto& name : filesInFolder()) kept.insert(testsupport::readFile(folder() / name));
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second"}));
}

TEST_F(UserDefaultsTests, ReadsAHandWrittenXMLFile) {
  testsupport::writeFile(file(), R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>sendsCrashReports</key><true/><key>n</key><integer>3</integer></dict></plist>)");
  const auto defaults = UserDefaults::suite(kSuite);
  EXPECT_TRUE(defaults->boolForKey("sendsCrashReports"));
  EXPECT_EQ(defaults->integerForKey("n"), 3);
}

TEST_F(UserDefaultsTests, RefusesSuiteNamesThatAreNotPlainFileNames) {
  const std::string nul("a\0b", 3);
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("../escape"),
                                  std::string("."), std::string(".."), std::string(".hidden"),
                                  std::string("NSGlobalDomain"), nul, std::string(201, 'x')}) {
    EXPECT_EQ(UserDefaults::suite(name), nullptr) << name;
  }
  for (const std::string& name : {std::string("group.app.corbelwick"), std::string("with space"),
                                  std::string(200, 'x'), std::string("a..b")}) {
    EXPECT_NE(UserDefaults::suite(name), nullptr) << name;
  }
}

TEST_F(UserDefaultsTests, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 20;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([thread] {
      for (int index = 0; index < kKeysEach; ++index) {
        const auto defaults = UserDefaults::suite(kSuite);
        defaults->set(thread * 1000 + index,
                      "t" + std::to_string(thread) + "k" + std::to_string(index));
        defaults->set(thread, "shared");
        EXPECT_TRUE(defaults->objectForKey("shared").has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto reopened = UserDefaults::suite(kSuite);
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int index = 0; index < kKeysEach; ++index) {
      EXPECT_EQ(reopened->integerForKey("t" + std::to_string(thread) + "k" + std::to_string(index)),
                thread * 1000 + index);
    }
  }
  EXPECT_LT(reopened->integerForKey("shared"), kThreads);
  EXPECT_EQ(filesInFolder().size(), 1u);
}

TEST_F(UserDefaultsTests, ObserversHearEveryChangeOfTheDomainWhileTheyHoldTheirToken) {
  const auto defaults = UserDefaults::suite(kSuite);
  std::vector<std::string> heard;
  auto token = defaults->observe([&](std::string_view key) {
    // Outside the lock: the observer reads what was just written.
    heard.push_back(std::string(key) + "=" + std::to_string(defaults->integerForKey(key)));
  });
  // Another holder of the same domain writes.
  UserDefaults::suite(kSuite)->set(1, "a");
  defaults->set(2, "b");
  defaults->removeObjectForKey("a");
  defaults->removeObjectForKey("absent");
  EXPECT_EQ(heard, (std::vector<std::string>{"a=1", "b=2", "a=0"}));
  token.reset();
  defaults->set(3, "b");
  EXPECT_EQ(heard.size(), 3u);

  // Writers on other threads while observers come and go: each observer hears every change made
  // while it was held, on the writer's thread.
  std::atomic<int> count = 0;
  auto counting = defaults->observe([&](std::string_view) { count += 1; });
  std::vector<std::thread> writers;
  for (int thread = 0; thread < 2; ++thread) {
    writers.emplace_back([&defaults, thread] {
      for (int index = 0; index < 50; ++index) defaults->set(index, "w" + std::to_string(thread));
    });
  }
  for (int index = 0; index < 50; ++index) {
    auto passing = defaults->observe([](std::string_view) {});
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(count.load(), 100);
}

TEST_F(UserDefaultsTests, ReleasingATokenWaitsForItsCallUnderWayAndNoCallStartsAfterwards) {
  const auto defaults = UserDefaults::suite(kSuite);
  std::promise<void> entered;
  std::promise<void> proceed;
  auto proceeding = proceed.get_future();
  std::atomic<bool> released = false;
  std::atomic<bool> releasedBeforeCallEnded = false;
  std::shared_ptr<void> busy = defaults->observe([&](std::string_view) {
    entered.set_value();
    EXPECT_EQ(proceeding.wait_for(kPatience), std::future_status::ready);
    releasedBeforeCallEnded = released.load();
  });
  // Waits in the same change's list behind the busy observer.
  std::atomic<bool> waitingReleased = false;
  std::atomic<int> callsAfterRelease = 0;
  std::shared_ptr<void> waiting = defaults->observe([&](std::string_view) {
    if (waitingReleased) callsAfterRelease += 1;
  });

  std::thread writer([&] { defaults->set(1, "a"); });
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  waiting.reset();
  waitingReleased = true;

  std::promise<pid_t> releasing;
  auto releaser = releasing.get_future();
  std::thread release([&] {
    releasing.set_value(::gettid());
    busy.reset();
    released = true;
  });
  const pid_t releaseThread = releaser.get();
  // The release either returns at once (the fault) or goes to sleep until the call ends.
  EXPECT_TRUE(testsupport::sleepsBeforeFinishing(releaseThread, [&] { return released.load(); }))
      << "released while its observer was still running";
  proceed.set_value();
  writer.join();
  release.join();
  EXPECT_FALSE(releasedBeforeCallEnded);
  EXPECT_EQ(callsAfterRelease.load(), 0);
}

TEST_F(UserDefaultsTests, AnObserverMayReleaseItsOwnTokenDuringItsCall) {
  const auto defaults = UserDefaults::suite(kSuite);
  int calls = 0;
  std::shared_ptr<void> token;
  token = defaults->observe([&](std::string_view key) {
    calls += 1;
    // A nested change reaches the observer while its call is under way.
    if (key == "a") defaults->set(2, "b");
    token.reset();
  });
  finishesWithin([&] { defaults->set(1, "a"); }, "A change whose observer releases its token");
  EXPECT_EQ(calls, 2);
  defaults->set(3, "a");
  EXPECT_EQ(calls, 2);
}

// Written, such a value would make the next launch refuse the whole file and move it aside.
TEST_F(UserDefaultsTests, AValueThatWouldNotReadBackIsRefusedAndEveryOtherKeyKept) {
  // `levels` arrays, each inside the one before; in the domain the innermost lies `levels` levels
  // below the top.
  const auto nested = [](int levels) {
    PlistValue value = PlistValue::Array{};
    for (int level = 1; level < levels; ++level) value = PlistValue::Array{std::move(value)};
    return value;
  };
  const PlistValue deepest = nested(PropertyListSerialization::kMaximumDepth);
  {
    const auto defaults = UserDefaults::suite(kSuite);
    defaults->set(true, "isWelcomeDismissed");
    defaults->set(deepest, "deepest");
    LogCapture capture;
    defaults->set(nested(PropertyListSerialization::kMaximumDepth + 1), "deepest");
    defaults->set(nested(PropertyListSerialization::kMaximumDepth + 1), "deeper");
    defaults->set(PlistValue::Data(64 * 1024 * 1024 + 1), "large");
    EXPECT_EQ(capture.records().size(), 3u)
        << ::testing::PrintToString(testsupport::messages(capture.records()));
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.level, LogLevel::error);
      EXPECT_NE(record.message.find(kSuite), std::string::npos) << record.message;
    }
    EXPECT_EQ(defaults->objectForKey("deepest"), deepest);
    EXPECT_FALSE(defaults->objectForKey("deeper").has_value());
    EXPECT_FALSE(defaults->objectForKey("large").has_value());
  }
  const auto reopened = UserDefaults::suite(kSuite);
  EXPECT_TRUE(reopened->boolForKey("isWelcomeDismissed"));
  EXPECT_EQ(reopened->objectForKey("deepest"), deepest);
  EXPECT_EQ(filesInFolder(), std::set<std::string>{std::string(kSuite) + ".plist"});
}

// libplist writes a key up to its first NUL, with ill-formed UTF-8 replaced by U+FFFD: such a key
// would overwrite another at the next launch.
TEST_F(UserDefaultsTests, KeysThatTheFileWouldChangeAreRefused) {
  const std::string withNul("k\0hidden", 8);
  {
    const auto defaults = UserDefaults::suite(kSuite);
    defaults->set(1, "k");
    defaults->set("\xEF\xBF\xBD", "replacement \xEF\xBF\xBD");
    LogCapture capture;
    defaults->set(2, withNul);
    defaults->set(3, "\xFF");
    defaults->set(4, "\xFE");
    defaults->set(5, "replacement \xC3");
    EXPECT_EQ(capture.records().size(), 4u)
        << ::testing::PrintToString(testsupport::messages(capture.records()));
    for (const char* key : {"\xFF", "\xFE", "replacement \xC3"}) {
      EXPECT_FALSE(defaults->objectForKey(key).has_value()) << key;
    }
    EXPECT_FALSE(defaults->objectForKey(withNul).has_value());
  }
  const auto reopened = UserDefaults::suite(kSuite);
  EXPECT_EQ(reopened->integerForKey("k"), 1);
  EXPECT_EQ(reopened->stringForKey("replacement \xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

// A writer killed between creating its temporary file and renaming it leaves the file behind.
TEST_F(UserDefaultsTests, OpeningADomainRemovesTemporaryFilesThatNoWriterHolds) {
  fs::create_directories(folder());
  const std::string temporary = "." + std::string(kSuite) + ".plist.";
  const std::set<std::string> kept = {
      std::string(kSuite) + ".plist.corrupt-20250101T000000Z",
      temporary + "abc12",
      temporary + "abc1234",
      temporary + "abc-12",
      ".other.plist.abc123",
  };
  for (const auto& name : kept) testsupport::writeFile(folder() / name, "kept");
  testsupport::writeFile(folder() / (temporary + "Stale1"), "left by a writer that was killed");
  fs::create_directory(folder() / (temporary + "Folder"));

  // A writer at work in another process holds its temporary file locked until it has renamed it.
  const std::string live = (folder() / (temporary + "Live99")).string();
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    const int descriptor = ::open(live.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const bool locked = descriptor >= 0 && ::flock(descriptor, LOCK_EX) == 0;
    char signal = locked ? 'y' : 'n';
    (void)!::write(ready[1], &signal, 1);
    // Until the test closes its end (or ends).
    (void)!::read(finish[0], &signal, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ASSERT_EQ(signal, 'y');

  UserDefaults::suite(kSuite)->set(1, "a");
  ::close(finish[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);

  auto expected = kept;
  expected.insert({std::string(kSuite) + ".plist", temporary + "Live99", temporary + "Folder"});
  EXPECT_EQ(filesInFolder(), expected);
}

TEST_F(UserDefaultsTests, LogsNothing) {
  LogCapture capture;
  testsupport::writeFile(file(), "damaged");
  UserDefaults::suite(kSuite)->set(1, "a");
  EXPECT_EQ(testsupport::messages(capture.records()), std::vector<std::string>{});
}

}  // namespace
}  // namespace velloran
