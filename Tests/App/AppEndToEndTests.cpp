#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/Sockets.hpp"
#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/PropertyListSerialization.hpp"
#include "Platform/Security/CodeSigning.hpp"
#include "Platform/UpdateFramework/StandardUpdaterController.hpp"
#include "Tests/App/AppTestSupport.hpp"
#include "Tests/Support/ProcessRestrictions.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using namespace apptest;

// The app's defaults, written where the app under test reads them.
void writeDefaults(const UserFolders& user, const PlistValue::Dictionary& values) {
  const auto data = PropertyListSerialization::data(PlistValue(values), PropertyListFormat::binary);
  ASSERT_TRUE(data);
  testsupport::writeFile(user.config / "velloran-defaults/app.corbelwick.velloran.plist",
                         std::string(data->begin(), data->end()));
}

std::string endpointEntry() {
  // Nothing listens there: the client only sends when it has something to send.
  return "\t<key>VelloranCrashReportEndpoint</key>\n"
         "\t<string>http://127.0.0.1:9/events</string>\n";
}

// The program that plays the app, in an app bundle of its own, with user folders of its own.
class AppEndToEndTest : public ::testing::Test {
 protected:
  fs::path app() const { return folder.path() / "Velloran.app"; }

  std::unique_ptr<AppSession> startPlayer(const std::string& extraEntries = "",
                                          std::optional<fs::path> scenario = std::nullopt) {
    layOutApp(app(), VELLORAN_APP_PLAYER, extraEntries);
    auto environment = user.environment();
    if (scenario) {
      environment.emplace("VELLORAN_AUDIO_SCENARIO", scenario->string());
      // The scenario's browser is installed before the app starts, so the app's launch finds it.
      fs::create_directories(user.data / "Chromium");
    }
    return std::make_unique<AppSession>(app() / "Contents/MacOS/Velloran", environment);
  }

  // The player, once its window is shown and its socket server listens.
  std::unique_ptr<AppSession> startServing() {
    auto session = startPlayer();
    EXPECT_EQ(session->line(), "initialized reporting=0 windows=0");
    EXPECT_EQ(session->line(), "shown presentation=window");
    EXPECT_TRUE(eventually([&] { return fs::exists(user.socket()); }));
    return session;
  }
  // Which file the bridge socket is (its inode); 0 when there is none.
  ino_t socketFile() const {
    struct stat status {};
    return ::stat(user.socket().c_str(), &status) == 0 ? status.st_ino : 0;
  }

  // What the emulated output plays of an application, once it has settled near `level`.
  static bool hears(AppSession& session, const std::string& name, double level) {
    return eventually([&] {
      const auto answer = session.ask("heard \"" + name + "\"");
      if (!answer || answer->rfind("heard ", 0) != 0 || *answer == "heard none") return false;
      return std::abs(std::stod(answer->substr(6)) - level) < 0.005;
    });
  }

  testsupport::TemporaryFolder folder;
  UserFolders user{folder.path() / "user"};
};

TEST_F(AppEndToEndTest, CrashReportsStartDuringTheInitialiserOnlyWhenOptedInWithAnEndpoint) {
  const struct {
    const char* name;
    std::optional<bool> optedIn;
    bool endpoint;
    const char* initialized;
  } cases[] = {
      {"not opted in", std::nullopt, true, "initialized reporting=0 windows=0"},
      {"opted out", false, true, "initialized reporting=0 windows=0"},
      {"opted in, no endpoint", true, false, "initialized reporting=0 windows=0"},
      {"opted in with an endpoint", true, true, "initialized reporting=1 windows=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app());
    fs::remove_all(user.config);
    if (c.optedIn) writeDefaults(user, {{"sendsCrashReports", PlistValue(*c.optedIn)}});
    const auto session = startPlayer(c.endpoint ? endpointEntry() : "");
    EXPECT_EQ(session->line(), c.initialized) << "before any window exists";
    EXPECT_EQ(session->line(), "shown presentation=window");
    session->closeInput();
    EXPECT_EQ(session->finish(), 3) << "the player ends when the test lets go";
  }
}

TEST_F(AppEndToEndTest, ManifestsForInstalledBrowsersAndABridgeSocketOnlyWhileTheMixerRuns) {
  fs::create_directories(user.data / "Chromium");
  fs::create_directories(user.data / "Google/Chrome");
  const auto session = startPlayer();
  ASSERT_EQ(session->line(), "initialized reporting=0 windows=0");
  ASSERT_EQ(session->line(), "shown presentation=window");
  ASSERT_TRUE(eventually([&] { return fs::exists(user.socket()); }));

  for (const char* browser : {"Chromium", "Google/Chrome"}) {
    SCOPED_TRACE(browser);
    const std::string manifest = testsupport::readFile(user.manifest(browser));
    EXPECT_NE(
        manifest.find("\"path\": \"" + (app() / "Contents/Helpers/velloran-host").string() + "\""),
        std::string::npos)
        << manifest;
  }
  for (const char* browser : {"Vivaldi", "Microsoft Edge", "BraveSoftware/Brave-Browser"}) {
    EXPECT_FALSE(fs::exists(user.data / browser)) << browser << " is not installed";
  }

  // Taking the tray entry away ends the mixer's run, and with it the socket server.
  EXPECT_EQ(session->ask("hide"), "ok");
  EXPECT_EQ(session->askUntil("state", "state updater=1 reporting=0 tasks-ended=1"),
            "state updater=1 reporting=0 tasks-ended=1");
  EXPECT_TRUE(eventually([&] { return !fs::exists(user.socket()); }));
  // A manifest removed meanwhile comes back with the next run.
  fs::remove(user.manifest("Chromium"));
  EXPECT_EQ(session->ask("show"), "ok");
  EXPECT_TRUE(eventually([&] { return fs::exists(user.socket()); }));
  EXPECT_TRUE(fs::exists(user.manifest("Chromium")));
  EXPECT_EQ(session->ask("state"), "state updater=1 reporting=0 tasks-ended=0");
}

TEST_F(AppEndToEndTest, TheQuitShortcutAndClosingTheWindowEndTheAppCleanly) {
  for (const char* gesture : {"quit-shortcut", "close-window"}) {
    SCOPED_TRACE(gesture);
    fs::remove_all(app());
    const auto session = startPlayer();
    ASSERT_EQ(session->line(), "initialized reporting=0 windows=0");
    ASSERT_EQ(session->line(), "shown presentation=window");
    ASSERT_TRUE(eventually([&] { return fs::exists(user.socket()); }));
    ASSERT_EQ(session->askUntil("rows", "rows "), "rows ") << "the window is up";
    ASSERT_TRUE(session->send(gesture));
    EXPECT_EQ(session->finish(), 0);
    EXPECT_FALSE(fs::exists(user.socket())) << "the socket server stopped with the mixer's run";
  }
}

// Starting the app twice: the second copy finds the first one's bridge alive, leaves its socket
// alone and ends.
TEST_F(AppEndToEndTest, ASecondCopyLeavesTheFirstOnesBridgeAndEnds) {
  const auto first = startServing();
  const ino_t socket = socketFile();
  ASSERT_NE(socket, 0u);

  AppSession second(app() / "Contents/MacOS/Velloran", user.environment());
  EXPECT_EQ(second.line(), std::nullopt) << "the second copy started";
  EXPECT_EQ(second.finish(), 0);
  EXPECT_NE(second.log().find("Velloran is already running; this copy quits"), std::string::npos)
      << second.log();
  EXPECT_EQ(socketFile(), socket) << "the first copy's socket is gone";
  EXPECT_EQ(first->ask("state"), "state updater=1 reporting=0 tasks-ended=0");
}

// An update's relaunch: the new copy starts while the old one still runs and listens, waits for
// it to quit and then serves the browsers itself.
TEST_F(AppEndToEndTest, ACopyThatReplacesAQuittingOneWaitsForItAndTakesOver) {
  const auto old = startServing();
  const ino_t oldSocket = socketFile();
  ASSERT_NE(oldSocket, 0u);

  auto environment = user.environment();
  environment.emplace("VELLORAN_RELAUNCHED_FROM", std::to_string(old->pid()));
  AppSession replacement(app() / "Contents/MacOS/Velloran", environment);
  // However long the old copy takes to quit, its socket stays its own meanwhile.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(socketFile(), oldSocket) << "the new copy took the socket of a running one";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(old->send("quit-shortcut"));
  EXPECT_EQ(old->finish(), 0);
  EXPECT_EQ(replacement.line(), "initialized reporting=0 windows=0");
  EXPECT_EQ(replacement.line(), "shown presentation=window");
  // The old copy has ended: whoever answers at the socket now is the new one.
  EXPECT_TRUE(eventually([&] {
    try {
      ::close(connectSocket(URL::fileURL(user.socket().string())));
      return true;
    } catch (const BridgeError&) {
      return false;
    }
  })) << "the new copy serves no socket";
  EXPECT_EQ(replacement.ask("state"), "state updater=1 reporting=0 tasks-ended=0");
}

// A lock file beside the bridge socket that can't be used still keeps a second copy out: two
// copies would each keep volumes of their own, and the last to quit would overwrite the other's.
// The first copy serves and says why the file didn't do.
TEST_F(AppEndToEndTest, ALockFileThatCantBeUsedStillKeepsASecondCopyOut) {
  const fs::path socketFolder = user.socket().parent_path();
  const fs::path lockFile = user.socket().string() + ".lock";
  const struct {
    const char* name;
    std::function<void()> make;
    int error;
  } shapes[] = {
      {"a link", [&] { fs::create_symlink(user.home / "elsewhere", lockFile); }, ELOOP},
      {"a folder", [&] { fs::create_directory(lockFile); }, EISDIR},
      {"a file without permission",
       [&] {
         testsupport::writeFile(lockFile, "");
         fs::permissions(lockFile, fs::perms::none);
       },
       EACCES},
  };
  const auto restrict = [] { testsupport::obeyFileModes(); };
  layOutApp(app(), VELLORAN_APP_PLAYER);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    fs::remove_all(socketFolder);
    fs::create_directories(socketFolder);
    shape.make();
    AppSession first(app() / "Contents/MacOS/Velloran", user.environment(), {}, restrict);
    ASSERT_EQ(first.line(), "initialized reporting=0 windows=0");
    ASSERT_EQ(first.line(), "shown presentation=window");
    ASSERT_TRUE(eventually([&] { return fs::exists(user.socket()); }));

    AppSession second(app() / "Contents/MacOS/Velloran", user.environment(), {}, restrict);
    EXPECT_EQ(second.line(), std::nullopt) << "the second copy started";
    EXPECT_EQ(second.finish(), 0);
    EXPECT_NE(second.log().find("Velloran is already running; this copy quits"), std::string::npos)
        << second.log();

    ASSERT_TRUE(first.send("quit-shortcut"));
    EXPECT_EQ(first.finish(), 0);
    const auto reason = BridgeError::system("Locking " + lockFile.string(), shape.error);
    EXPECT_NE(first.log().find(reason.description()), std::string::npos) << first.log();
  }
}

// Where nothing can be locked (a file system without locks), a copy can't tell whether another
// one runs: it says so and doesn't start, rather than run beside one or wait for one that isn't
// there.
TEST_F(AppEndToEndTest, ACopyThatCantTellWhetherAnotherRunsSaysSoAndDoesNotStart) {
  layOutApp(app(), VELLORAN_APP_PLAYER);
  AppSession session(app() / "Contents/MacOS/Velloran", user.environment(), {},
                     [] { testsupport::failSystemCall(SYS_flock, ENOLCK); });
  EXPECT_EQ(session.line(), std::nullopt) << "it started";
  EXPECT_EQ(session.finish(), 1);
  const auto reason = BridgeError::system("Listening at " + user.socket().string(), ENOLCK);
  EXPECT_NE(session.log().find("Can't tell whether another copy of Velloran runs (" +
                               reason.description() + "); this copy quits"),
            std::string::npos)
      << session.log();
}

// A copy told that it replaces a process that still runs (this test, the first process of the
// system), while no other copy holds the bridge, starts and serves without waiting for it.
TEST_F(AppEndToEndTest, ACopyReplacingARunningProcessStartsWhenNobodyHoldsTheBridge) {
  layOutApp(app(), VELLORAN_APP_PLAYER);
  for (const pid_t running : {::getpid(), pid_t{1}}) {
    SCOPED_TRACE(running);
    auto environment = user.environment();
    environment.emplace("VELLORAN_RELAUNCHED_FROM", std::to_string(running));
    AppSession session(app() / "Contents/MacOS/Velloran", environment);
    ASSERT_EQ(session.line(), "initialized reporting=0 windows=0");
    ASSERT_EQ(session.line(), "shown presentation=window");
    EXPECT_TRUE(eventually([&] { return fs::exists(user.socket()); }));
    ASSERT_TRUE(session.send("quit-shortcut"));
    EXPECT_EQ(session.finish(), 0);
  }
}

// An update starts the new copy while the old one still runs and holds the bridge: the new copy
// says that it has started before it waits for the old one to quit, so the update keeps it.
TEST_F(AppEndToEndTest, ACopyThatAnUpdateStartsSaysSoBeforeItWaitsForTheOldOne) {
  const auto old = startServing();
  const ino_t oldSocket = socketFile();
  ASSERT_NE(oldSocket, 0u);
  std::vector<std::unique_ptr<testsupport::ScopedEnvironment>> environment;
  for (const auto& [name, value] : user.environment()) {
    environment.push_back(std::make_unique<testsupport::ScopedEnvironment>(name, value));
  }
  environment.push_back(
      std::make_unique<testsupport::ScopedEnvironment>("QT_QPA_PLATFORM", "offscreen"));

  const auto started =
      UpdaterHost::startProgram(app() / "Contents/MacOS/Velloran", std::chrono::seconds(60));
  ASSERT_TRUE(std::holds_alternative<pid_t>(started)) << std::get<std::string>(started);
  const pid_t replacement = std::get<pid_t>(started);
  // It waits for this test, which it was told is quitting, and holds nothing meanwhile.
  EXPECT_TRUE(isRunning(replacement));
  EXPECT_EQ(socketFile(), oldSocket);
  EXPECT_EQ(old->ask("state"), "state updater=1 reporting=0 tasks-ended=0");
  ::kill(replacement, SIGKILL);
  testsupport::waitForExit(replacement);
}

TEST_F(AppEndToEndTest, TheWindowListsTheScenarioAndItsControlsReachTheApplicationsAudio) {
  const auto session = startPlayer("", writeScenario(folder.path()));
  ASSERT_EQ(session->line(), "initialized reporting=0 windows=0");
  ASSERT_EQ(session->line(), "shown presentation=window");
  EXPECT_EQ(session->askUntil("rows", "rows Alpha Player|Beta Radio|Chromium"),
            "rows Alpha Player|Beta Radio|Chromium");
  // The browser found the manifest, started the host of this bundle, and its tabs came through.
  EXPECT_EQ(session->askUntil("tabs Chromium", "tabs Song"), "tabs Song");
  EXPECT_TRUE(hears(*session, "Alpha Player", 0.8));

  // Half way on the slider: the level squared.
  EXPECT_EQ(session->ask("level \"Alpha Player\" 5"), "ok");
  EXPECT_EQ(session->ask("volume \"Alpha Player\""), "volume 0.500000 0");
  EXPECT_TRUE(hears(*session, "Alpha Player", 0.8 * 0.25));
  EXPECT_EQ(session->ask("mute \"Beta Radio\""), "ok");
  EXPECT_TRUE(hears(*session, "Beta Radio", 0));
  EXPECT_TRUE(hears(*session, "Chromium", 0.25)) << "the others play on";

  const auto children = childrenOf(session->pid());
  EXPECT_EQ(children.size(), 3u) << "two applications and the browser";
  ASSERT_TRUE(session->send("quit-shortcut"));
  EXPECT_EQ(session->finish(), 0);
  for (const pid_t child : children) {
    EXPECT_TRUE(eventually([&] { return !isRunning(child); })) << "child " << child;
  }
  // The mixer's run saved the volumes once more as it ended.
  const std::string defaults =
      testsupport::readFile(user.config / "velloran-defaults/app.corbelwick.velloran.plist");
  EXPECT_NE(defaults.find("com.example.AlphaPlayer"), std::string::npos);
  EXPECT_NE(defaults.find("com.example.BetaRadio"), std::string::npos);
}

// The real program of the build's bundle, as a person starts it, seen from outside.
TEST(BundledAppTest, StartsServesTheBridgeAndEndsOnSIGTERMOrSIGINTWithItsChildren) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    testsupport::TemporaryFolder folder;
    const UserFolders user(folder.path() / "user");
    auto environment = user.environment();
    environment.emplace("VELLORAN_AUDIO_SCENARIO", writeScenario(folder.path()).string());
    // The scenario's browser is installed before the app starts.
    fs::create_directories(user.data / "Chromium");
    AppSession session(fs::path(VELLORAN_APP_BUNDLE) / "Contents/MacOS/Velloran", environment);
    ASSERT_TRUE(eventually([&] { return fs::exists(user.socket()); }));
    EXPECT_TRUE(fs::exists(user.manifest("Chromium")));
    std::set<pid_t> children;
    EXPECT_TRUE(eventually([&] {
      children = childrenOf(session.pid());
      return children.size() == 3;
    })) << "two applications and the browser";

    // As the terminal's Ctrl+C, or a session that ends: the app quits as with its Quit button.
    ASSERT_EQ(::kill(session.pid(), signal), 0);
    EXPECT_EQ(session.finish(), 0);
    EXPECT_FALSE(fs::exists(user.socket()));
    for (const pid_t child : children) {
      EXPECT_TRUE(eventually([&] { return !isRunning(child); })) << "child " << child;
    }
  }
}

TEST(BundledAppTest, StartedWithItsStandardDescriptorsClosedFindsThemOnDevNull) {
  testsupport::TemporaryFolder folder;
  const UserFolders user(folder.path() / "user");
  AppSession session(fs::path(VELLORAN_APP_BUNDLE) / "Contents/MacOS/Velloran", user.environment(),
                     {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  ASSERT_TRUE(eventually([&] { return fs::exists(user.socket()); }));
  for (const int descriptor : {0, 1, 2}) {
    std::error_code error;
    const auto target = fs::read_symlink(
        "/proc/" + std::to_string(session.pid()) + "/fd/" + std::to_string(descriptor), error);
    EXPECT_EQ(target, "/dev/null") << "descriptor " << descriptor;
  }
  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  EXPECT_EQ(session.finish(), 0);
}

// The bundle as the build lays it out.
TEST(AppBundleTest, OneInformationDictionaryImagesResourcesAndProgramsSignedByTheTeam) {
  const fs::path contents = fs::path(VELLORAN_APP_BUNDLE) / "Contents";
  const std::string text = testsupport::readFile(contents / "Info.plist");
  const auto plist = PropertyListSerialization::propertyList(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(plist && plist->asDictionary());
  const auto& info = *plist->asDictionary();
  EXPECT_EQ(info.at("CFBundleIdentifier"), PlistValue("app.corbelwick.velloran"));
  EXPECT_EQ(info.at("CFBundleExecutable"), PlistValue("Velloran"));
  EXPECT_EQ(info.at("LSUIElement"), PlistValue(true));
  EXPECT_TRUE(info.at("CFBundleShortVersionString").asString());
  EXPECT_TRUE(info.at("CFBundleVersion").asString());
  EXPECT_TRUE(info.contains("VelloranUpdateCheckInterval"));

  for (const char* resource :
       {"MenuBarIcon.svg", "AppIcon.svg", "MixerFeature_MixerFeature.bundle/Contents/Info.plist"}) {
    EXPECT_TRUE(fs::exists(contents / "Resources" / resource)) << resource;
  }

  const std::map<std::string, std::string> programs{
      {"MacOS/Velloran", "app.corbelwick.velloran"},
      {"Helpers/velloran-host", "app.corbelwick.velloran.host"}};
  std::optional<std::string> team;
  for (const auto& [path, identifier] : programs) {
    SCOPED_TRACE(path);
    const auto code = CodeSigning::staticCode(contents / path);
    ASSERT_TRUE(code);
    const auto signature = CodeSigning::signingInformation(*code);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->identifier, identifier);
    if (team) {
      EXPECT_EQ(signature->teamIdentifier, *team) << "one team signs the bundle";
    }
    team = signature->teamIdentifier;
  }
}

}  // namespace
}  // namespace velloran
