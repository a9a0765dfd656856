/*
 * Unit tests of how crash events are filtered and scrubbed before sending, how paths under the
 * home folder and the user's media folders are abbreviated, how stack frames are walked, which
 * reporter options are set, and how the live client stores the user's choice. identifyingEvent
 * fills every field the scrubber touches, and tests compare the results of scrubbedEvent and
 * filterEvent with expected events built from the same function. The fixture sets HOME to /Users/a
 * and points the XDG config and cache folders into a temporary folder, so abbreviations are
 * predictable and stored defaults land there. UpdateAlert sets the global modal-alert flag for one
 * scope, which filterEvent reads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/CrashReporting/CrashReporting.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/PropertyListSerialization.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Tests/Support/TestSupport.hpp"
#include "Velloran/CrashReports.hpp"

namespace velloran {
namespace {

using nlohmann::json;

// Sets the update-alert flag for one scope.
class UpdateAlert {
 public:
  // The flag is always false after the scope, whatever it was before.
  explicit UpdateAlert(bool modal) { isUpdateAlertModal.store(modal); }
  ~UpdateAlert() { isUpdateAlertModal.store(false); }
};

// With no type the exception has no mechanism at all; a given type gives a handled mechanism with
// empty data.
CrashException exceptionWithMechanism(std::optional<std::string> type) {
  CrashException exception;
  exception.type = "X";
  if (type) exception.mechanism = CrashMechanism{.type = *type, .handled = true, .data = {}};
  return exception;
}

// Addresses start at 0x1000 and rise by one per frame, e.g. {"a", "b"} gives 0x1000 "a" and 0x1001
// "b", so two traces from the same packages compare equal.
CrashStackTrace trace(std::vector<std::optional<std::string>> packages) {
  CrashStackTrace result;
  std::uint64_t address = 0x1000;
  for (auto& package : packages) result.frames.push_back({address++, std::move(package)});
  return result;
}

// An event with everything the scrubber touches.
CrashEvent identifyingEvent() {
  CrashEvent event;
  event.eventID = "0123456789abcdef0123456789abcdef";
  event.user = CrashUser{.username = "alice", .ipAddress = "{{auto}}"};
  event.serverName = "alices-laptop";
  event.breadcrumbs = std::vector<CrashBreadcrumb>{{1, "ui", "clicked"}};
  event.context = CrashEvent::Context{
      {"app", {{"device_app_hash", "feed"}, {"app_name", "Velloran"}}},
      {"device", {{"connection_type", "wifi"}, {"connection_effective_type", "4g"}, {"arch", "x"}}},
      {"culture", {{"locale", "de_DE"}}},
      {"os", {{"name", "Linux"}}},
  };
  // The first image lies under HOME and should be abbreviated, the second lies outside it, and the
  // third has no code file.
  event.debugImages = std::vector<CrashDebugImage>{
      {"/Users/a/Applications/Velloran.app/Contents/MacOS/Velloran", "ab", 1, 2},
      {"/usr/lib/libc.so.6", "cd", 3, 4},
      {std::nullopt, "", 5, 6},
  };
  // The second thread has no stack trace, so scrubbing must cope with a missing trace.
  event.threads = std::vector<CrashThread>{
      {.id = 1,
       .name = "main",
       .crashed = false,
       .main = true,
       .stackTrace = trace({"/Users/a/lib.so", std::nullopt})},
      {.id = 2, .name = std::nullopt, .crashed = false, .main = false, .stackTrace = std::nullopt},
  };
  // A "signal" mechanism keeps the event from being taken for an app hang.
  event.exceptions = std::vector<CrashException>{exceptionWithMechanism("signal")};
  event.exceptions->front().stackTrace = trace({"/Users/a/Velloran", "/usr/lib/x.so"});
  return event;
}

class CrashReportsTests : public ::testing::Test {
 protected:
  testsupport::TemporaryFolder folder_;
  // Home paths in identifyingEvent start with this value.
  testsupport::ScopedEnvironment home_{"HOME", "/Users/a"};
  testsupport::ScopedEnvironment config_{"XDG_CONFIG_HOME", (folder_.path() / "config").string()};
  testsupport::ScopedEnvironment caches_{"XDG_CACHE_HOME", (folder_.path() / "caches").string()};
};

// An event is dropped only while the flag is set and some exception, not only the first, has the
// mechanism type exactly "AppHang"; kept events must equal their scrubbed form.
TEST_F(CrashReportsTests, AppHangReportsAreDroppedOnlyWhileAnUpdateAlertIsModal) {
  using Types = std::vector<std::optional<std::string>>;
  const struct {
    const char* name;
    Types mechanisms;
    bool alertModal;
    bool dropped;
  } cases[] = {
      {"app hang during an update alert", {"AppHang"}, true, true},
      {"app hang without an alert", {"AppHang"}, false, false},
      {"crash during an update alert", {"signal"}, true, false},
      {"app hang behind another exception", {"signal", "AppHang"}, true, true},
      {"app hang behind an exception without mechanism", {std::nullopt, "AppHang"}, true, true},
      {"exception without mechanism", {std::nullopt}, true, false},
      {"no exceptions at all", {}, true, false},
      {"mechanism types compare exactly", {"apphang"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateAlert alert(c.alertModal);
    CrashEvent event = identifyingEvent();
    // Cleared so the "no exceptions at all" case has none; emplace then starts an empty list for
    // the others.
    event.exceptions.reset();
    if (!c.mechanisms.empty()) {
      event.exceptions.emplace();
      for (const auto& type : c.mechanisms)
        event.exceptions->push_back(exceptionWithMechanism(type));
    }
    auto expected = event;
    scrubbedEvent(expected);
    const auto filtered = filterEvent(event);
    if (c.dropped) {
      EXPECT_FALSE(filtered);
    } else {
      ASSERT_TRUE(filtered);
      EXPECT_EQ(*filtered, expected) << "sent scrubbed";
    }
  }
}

TEST_F(CrashReportsTests, ScrubbingRemovesWhatIdentifiesTheUserAndTheMachine) {
  CrashEvent event = identifyingEvent();
  // scrubbedEvent returns a reference to the event it was given, edited in place.
  CrashEvent& result = scrubbedEvent(event);
  EXPECT_EQ(&result, &event) << "edited in place";

  CrashEvent expected = identifyingEvent();
  expected.user.reset();
  expected.serverName.reset();
  expected.breadcrumbs.reset();
  // Culture goes, as do device_app_hash from app and both connection entries from device; other
  // keys stay.
  expected.context = CrashEvent::Context{
      {"app", {{"app_name", "Velloran"}}},
      {"device", {{"arch", "x"}}},
      {"os", {{"name", "Linux"}}},
  };
  (*expected.debugImages)[0].codeFile = "~/Applications/Velloran.app/Contents/MacOS/Velloran";
  // Frames of threads and of exceptions alike; frames without a package stay as they are.
  (*expected.threads)[0].stackTrace = trace({"~/lib.so", std::nullopt});
  expected.exceptions->front().stackTrace = trace({"~/Velloran", "/usr/lib/x.so"});
  EXPECT_EQ(event, expected);
}

// Only dictionary app and device entries are edited; culture is removed wherever it is, and an
// absent context stays absent.
TEST_F(CrashReportsTests, ContextEditsKeepWhatIsNotTheirs) {
  const struct {
    const char* name;
    std::optional<CrashEvent::Context> context, expected;
  } cases[] = {
      {"no app or device context, culture still goes",
       CrashEvent::Context{{"culture", {{"locale", "fr"}}}, {"os", {{"name", "Linux"}}}},
       CrashEvent::Context{{"os", {{"name", "Linux"}}}}},
      {"app and device that are not dictionaries are kept",
       CrashEvent::Context{{"app", "text"}, {"device", json::array({1})}},
       CrashEvent::Context{{"app", "text"}, {"device", json::array({1})}}},
      {"an empty context stays empty", CrashEvent::Context{}, CrashEvent::Context{}},
      {"no context stays none", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashEvent event;
    event.context = c.context;
    EXPECT_EQ(scrubbedEvent(event).context, c.expected);
  }
}

// Only a leading "/Users/a" followed by "/" becomes "~": the bare folder, a longer name, other
// case and other places are kept.
TEST_F(CrashReportsTests, AbbreviatingHomeReplacesOnlyTheWholeHomeFolder) {
  const struct {
    std::optional<std::string> path, expected;
  } cases[] = {
      {"/Users/a/Library/X", "~/Library/X"},
      {"/Users/a/", "~/"},
      {"/Users/ab/X", "/Users/ab/X"},
      {"/Users/a", "/Users/a"},
      {"/users/a/X", "/users/a/X"},
      {"/Other/Users/a/X", "/Other/Users/a/X"},
      {"Users/a/X", "Users/a/X"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(none)"));
    EXPECT_EQ(abbreviatingHome(c.path), c.expected);
  }
}

// Removable media lie in a folder named after the user; only the user's own name is taken out.
TEST_F(CrashReportsTests, AbbreviatingHomeTakesTheUserNameOutOfTheUsersMediaFolder) {
  // Only "/run/media/<user>/" or "/media/<user>/" at the start lose the name; the slash after the
  // name is required.
  const auto user = ProcessInfo::userName();
  ASSERT_TRUE(user);
  const struct {
    std::string path, expected;
  } cases[] = {
      {"/run/media/" + *user + "/Stick/Velloran.app", "/run/media/~/Stick/Velloran.app"},
      {"/media/" + *user + "/Stick/Velloran.app", "/media/~/Stick/Velloran.app"},
      {"/media/" + *user + "/", "/media/~/"},
      {"/media/" + *user, "/media/" + *user},
      {"/media/" + *user + "x/Stick", "/media/" + *user + "x/Stick"},
      {"/media/cdrom/" + *user + "/X", "/media/cdrom/" + *user + "/X"},
      {"/mnt/media/" + *user + "/X", "/mnt/media/" + *user + "/X"},
      {"/run/" + *user + "/X", "/run/" + *user + "/X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(abbreviatingHome(c.path), c.expected);
  }
}

// With /home leading to /var/home, $HOME spells one path and the paths the system resolves (the
// program's own, the libraries') spell the other: both are the home folder.
TEST_F(CrashReportsTests, AbbreviatingHomeKnowsAHomeFolderReachedThroughALink) {
  // home links to var/home, so $HOME names the folder through the link while canonical() gives the
  // resolved spelling.
  const auto real = folder_.path() / "var/home/a";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(folder_.path() / "var/home", folder_.path() / "home");
  const auto linked = (folder_.path() / "home/a").string();
  const testsupport::ScopedEnvironment home("HOME", linked);
  // canonical also resolves any link above the temporary folder, matching how the system spells
  // resolved paths.
  const auto resolved = std::filesystem::canonical(real).string();
  const struct {
    std::string path, expected;
  } cases[] = {
      {linked + "/Velloran.app/Contents/MacOS/Velloran", "~/Velloran.app/Contents/MacOS/Velloran"},
      {resolved + "/Velloran.app/Contents/MacOS/Velloran",
       "~/Velloran.app/Contents/MacOS/Velloran"},
      {resolved, resolved},
      {resolved + "b/X", resolved + "b/X"},
  };
  // Both spellings abbreviate; the resolved folder without a slash, or with a longer name, stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(abbreviatingHome(c.path), c.expected);
  }
}

// Empty traces add nothing; frames come trace after trace in the order given.
TEST_F(CrashReportsTests, StackFramesAreTraceAfterTraceInOrder) {
  auto first = trace({"a", "b"});
  auto empty = trace({});
  auto second = trace({"c"});
  std::vector<std::optional<std::string>> packages;
  for (CrashStackFrame& frame : stackFrames({&first, &empty, &second}))
    packages.push_back(frame.package);
  EXPECT_EQ(packages, (std::vector<std::optional<std::string>>{"a", "b", "c"}));
  // front().get() reaches the frame itself, so an edit lands in `second`.
  stackFrames({&second}).front().get().package = "edited";
  EXPECT_EQ(second.frames[0].package, "edited") << "the frames themselves, not copies";
}

// Only crash handling and hang tracking are on; every listed automatic feature is off, no
// breadcrumbs are kept, and beforeSend drops an app hang during a modal update alert.
TEST_F(CrashReportsTests, TheOptionsReportCrashesAndHangsAndNothingElse) {
  CrashReportOptions options;
  configureCrashReports(options, "https://reports.example/events");
  EXPECT_EQ(options.endpoint, "https://reports.example/events");
  EXPECT_TRUE(options.enableCrashHandler);
  EXPECT_TRUE(options.enableAppHangTracking);
  for (const bool off : {options.sendDefaultPII, options.enableAutoSessionTracking,
                         options.enableAutoPerformanceTracing, options.enableAutoBreadcrumbTracking,
                         options.enableNetworkBreadcrumbs, options.enableNetworkTracking,
                         options.enableCaptureFailedRequests, options.enableFileIOTracing,
                         options.enableDataSwizzling, options.enableCoreDataTracing,
                         options.enableSwizzling, options.sendClientReports}) {
    EXPECT_FALSE(off);
  }
  EXPECT_EQ(options.maxBreadcrumbs, 0u);
  ASSERT_TRUE(options.beforeSend);
  const UpdateAlert alert(true);
  CrashEvent hang;
  hang.exceptions = std::vector<CrashException>{exceptionWithMechanism("AppHang")};
  EXPECT_FALSE(options.beforeSend(hang)) << "the hook is filterEvent";
}

// isEnabled reads the stored key, absent counting as false; with no endpoint nothing starts and no
// cache folder is created.
TEST_F(CrashReportsTests, SwitchingOnWithoutAnEndpointStoresTheChoiceAndStartsNothing) {
  // This test program's bundle names no endpoint.
  const auto client = liveCrashReportsClient();
  const auto defaults = UserDefaults::standard();
  EXPECT_FALSE(client.isEnabled()) << "absent means no";
  client.setEnabled(true);
  EXPECT_EQ(defaults->objectForKey(kSendsCrashReportsKey), PlistValue(true));
  EXPECT_TRUE(client.isEnabled());
  EXPECT_FALSE(CrashReporting::isEnabled());
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "caches")) << "nothing was prepared";
  client.setEnabled(false);
  EXPECT_EQ(defaults->objectForKey(kSendsCrashReportsKey), PlistValue(false));
  EXPECT_FALSE(client.isEnabled());
}

// The app's Info.plist names an endpoint exactly when the build was given one.
TEST(AppInformationTests, AStockBuildNamesNoCrashReportEndpoint) {
  std::ifstream file(VELLORAN_APP_INFO_PLIST, std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
  const auto plist = PropertyListSerialization::propertyList(bytes);
  ASSERT_TRUE(plist && plist->asDictionary());
  const auto& info = *plist->asDictionary();
  EXPECT_EQ(info.contains(kCrashReportEndpointKey), VELLORAN_CRASH_REPORT_ENDPOINT_GIVEN);
  EXPECT_EQ(info.at("CFBundleIdentifier"), PlistValue("app.corbelwick.velloran"));
}

}  // namespace
}  // namespace velloran
