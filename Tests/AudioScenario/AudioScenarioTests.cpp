/*
 * Tests the emulated audio system. AudioScenario::load reads a JSON scenario, starts each
 * application as a child process from a bundle it lays out, and lists them as process objects in
 * AudioSystem, whose meters, taps and log then report what each one plays. AudioScenario::unload
 * ends the children and removes their bundles, and the fixture calls it after every test. The
 * browser tests have this program play the app, with a BrowserLink at the app's socket, while the
 * emulated browser starts the native-messaging host. The Holder tests run a separate program that
 * loads the scenario from its environment, and they check that the children end however that
 * program ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Bridge/BridgeLocation.hpp"
#include "Bridge/BridgeServer.hpp"
#include "Bridge/BrowserLink.hpp"
#include "Bridge/BrowserLinkClient.hpp"
#include "Bridge/BrowserTable.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Bridge/Sockets.hpp"
#include "Domain/Volume.hpp"
#include "Platform/CoreAudio/AudioScenario.hpp"
#include "Platform/CoreAudio/AudioSystem.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/CoreAudio/TapDescription.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/Folders.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "SystemAudio/AppResolver.hpp"
#include "Tests/Bridge/TabReader.hpp"
#include "Tests/CoreAudio/TapSceneFixture.hpp"
#include "Tests/Host/HostProcess.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

// The Application Support folder of the whole run: the browser's folder and the bridge socket go
// there.
class ApplicationSupport : public ::testing::Environment {
 public:
  // Set with overwrite before the first test, so every later lookup of the data folder in this
  // process points into the temporary folder.
  void SetUp() override { ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1); }

 private:
  // Static, so the folder lasts the whole run and is removed only at program exit. Anything one
  // test leaves in it is still there for the next test.
  static inline TemporaryFolder folder_;
};

// gtest takes ownership of the environment and calls SetUp before the first test. The variable
// only makes the registration happen during static initialization.
[[maybe_unused]] const auto* const applicationSupport =
    ::testing::AddGlobalTestEnvironment(new ApplicationSupport);

// Bounds every wait for another process or thread; nothing depends on the time otherwise.
constexpr auto patience = 30s;

// Polls every 5 ms. It returns true as soon as the condition holds, and false once 30 s have
// passed with the condition still failing.
template <class Condition>
bool eventually(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether the process has ended: it is gone, or a zombie nobody has collected yet.
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No readable stat line means /proc has no entry for the pid, so the process counts as ended.
  if (!std::getline(stat, line)) return true;
  // The state letter sits two characters after the last ')', because the name may itself hold ')'.
  // In "42 (a) b) Z 1", end is the second ')' and the state is 'Z'.
  const auto end = line.rfind(')');
  return end == std::string::npos || line.substr(end + 2, 1) == "Z";
}

// Asks for the size first, then for the data. The list holds size divided by the ID size entries,
// so 8 bytes of 4-byte IDs give two processes. A failed call is recorded by EXPECT but still
// returns what was read.
std::vector<AudioObjectID> processList() {
  const AudioPropertyAddress address{AudioSelector::processObjectList, AudioScope::global,
                                     AudioElement::main};
  std::uint32_t size = 0;
  EXPECT_EQ(AudioSystem::getPropertyDataSize(audioSystemObject, address, size),
            AudioStatus::noError);
  std::vector<AudioObjectID> list(size / sizeof(AudioObjectID));
  EXPECT_EQ(AudioSystem::getPropertyData(audioSystemObject, address, size, list.data()),
            AudioStatus::noError);
  return list;
}

// The value starts value-initialised, so a failed read gives the caller zero along with the
// recorded failure.
template <class T>
T property(AudioObjectID object, AudioPropertySelector selector) {
  T value{};
  std::uint32_t size = sizeof value;
  EXPECT_EQ(AudioSystem::getPropertyData(object, {selector, AudioScope::global, AudioElement::main},
                                         size, &value),
            AudioStatus::noError);
  return value;
}

// One byte short of a PNG; the stand-ins only copy icons.
constexpr std::string_view iconBytes = "\x89PNG\r\n\x1a\n icon";

// The radio plays a 440 Hz tone at 0.5. The podcast player has a constant 0.125 signal but is not
// playing, so its meters read 0.
constexpr std::string_view twoApplications = R"({
  "devices": [
    {"uid": "Speakers", "outputChannels": [2], "default": true},
    {"uid": "Headphones", "outputChannels": [2], "inputChannels": [1]}
  ],
  "applications": [
    {"name": "Waveform Radio", "bundleIdentifier": "com.example.WaveformRadio",
     "icon": "icons/radio.png", "signal": {"kind": "tone", "amplitude": 0.5, "frequency": 440}},
    {"name": "Podcast Player", "bundleIdentifier": "com.example.PodcastPlayer",
     "signal": {"kind": "constant", "amplitude": 0.125}, "playing": false}
  ]
})";

class AudioScenarioTest : public ::testing::Test {
 public:
  // The radio's icon path in twoApplications is relative to the scenario's folder, so the file
  // must exist before any load.
  AudioScenarioTest() { writeFile(folder.path() / "icons/radio.png", iconBytes); }
  // Runs even when an assertion ends the test early, so no child outlives its test.
  ~AudioScenarioTest() override { AudioScenario::unload(); }

  fs::path write(std::string_view contents) const {
    const fs::path file = folder.path() / "scenario.json";
    writeFile(file, contents);
    return file;
  }

  // Returns a copy, which stays usable after the scenario drops the application from its list.
  std::optional<AudioScenario::Application> application(std::string_view name) const {
    for (auto& application : AudioScenario::applications()) {
      if (application.name == name) return application;
    }
    return std::nullopt;
  }

  TemporaryFolder folder;
};

// The read end is closed before the child starts, so every write to the child's standard error
// fails. The program must still exit 2 with no arguments and 1 with a missing settings file,
// instead of dying by a signal.
TEST(EmulatedAppTest, AStandardErrorWhoseReaderHasGoneCostsItsLinesNotItsStatus) {
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {{{}, 2}, {{"browser", "/nonexistent/settings.json"}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.size());
    int errors[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child. The dup2 in the child's setup
    // gives it a standard error that doesn't carry that flag.
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    ::close(errors[0]);
    const pid_t child = testsupport::spawnProgram(VELLORAN_EMULATED_APP, c.arguments, {},
                                                  [&] { ::dup2(errors[1], STDERR_FILENO); });
    ::close(errors[1]);
    EXPECT_EQ(testsupport::waitForExit(child), c.status) << "-1 is death by a signal";
  }
}

TEST_F(AudioScenarioTest, EachApplicationRunsFromABundleOfItsOwnAndResolvesToItsName) {
  AudioScenario::load(write(twoApplications));
  const auto applications = AudioScenario::applications();
  ASSERT_EQ(applications.size(), 2u);
  // The audio system lists the process objects in the scenario's order of applications.
  EXPECT_EQ(processList(), (std::vector{applications[0].process, applications[1].process}));

  const std::vector<std::pair<std::string, std::string>> expected{
      {"Waveform Radio", "com.example.WaveformRadio"},
      {"Podcast Player", "com.example.PodcastPlayer"}};
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const auto& application = applications[index];
    SCOPED_TRACE(application.name);
    EXPECT_EQ(application.name, expected[index].first);
    EXPECT_EQ(application.bundleID, expected[index].second);
    EXPECT_FALSE(application.isBrowser);
    EXPECT_FALSE(hasEnded(application.pid));

    const auto identity = AppResolver::resolve(application.pid);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->name, application.name);
    EXPECT_EQ(identity->id, AppID(application.bundleID));
    // A copy of the program inside the bundle, not a link to the build's.
    const auto executable = AppResolver::executablePath(application.pid);
    ASSERT_TRUE(executable);
    // The resolver's bundle holds the executable under Contents/MacOS, with the application's own
    // name.
    EXPECT_EQ(*executable, identity->bundleURL.path() + "/Contents/MacOS/" + application.name);

    EXPECT_EQ(property<std::int32_t>(application.process, AudioSelector::processPID),
              application.pid);
    // Only the radio reports running output, since the podcast player's entry sets playing to
    // false.
    EXPECT_EQ(property<std::uint32_t>(application.process, AudioSelector::processIsRunningOutput),
              index == 0 ? 1u : 0u)
        << "only the radio plays";
  }

  // The icon is among the radio's resources, as its information dictionary names it.
  const auto radio = Bundle::at(AppResolver::resolve(applications[0].pid)->bundleURL);
  ASSERT_TRUE(radio);
  const auto iconName = radio->objectForInfoDictionaryKey("CFBundleIconFile");
  ASSERT_TRUE(iconName && iconName->asString());
  EXPECT_EQ(*iconName->asString(), "radio.png");
  // The icon in the bundle's resources has exactly the bytes of the scenario's file.
  EXPECT_EQ(readFile(fs::path(radio->resourceURL().path()) / "radio.png"), iconBytes);

  const auto speakers =
      property<AudioObjectID>(audioSystemObject, AudioSelector::defaultOutputDevice);
  EXPECT_NE(speakers, audioObjectUnknown);
  // The last output fills only after the real-time I/O thread has run a cycle, so the test waits
  // instead of reading once.
  EXPECT_TRUE(eventually([&] { return !AudioSystemScript::lastOutput(speakers).empty(); }))
      << "the I/O thread plays in real time";
}

TEST_F(AudioScenarioTest, TheMetersHearWhatEachApplicationPlaysOnItsOwnOrThroughATap) {
  // Created before the load, so the first level line is among its records.
  LogCapture capture;
  AudioScenario::load(write(twoApplications));
  // A name the scenario doesn't have gives no level at all, not zero.
  EXPECT_EQ(AudioScenario::heardLevel("Nobody"), std::nullopt);
  // Levels are floats, so they are compared within 1e-3.
  const auto heard = [](std::string_view name, float level) {
    return eventually([&] {
      const auto heardLevel = AudioScenario::heardLevel(name);
      return heardLevel && std::fabs(*heardLevel - level) < 1e-3f;
    });
  };
  EXPECT_TRUE(heard("Waveform Radio", 0.5f));
  EXPECT_TRUE(heard("Podcast Player", 0.0f));
  const auto logged = [&](const std::string& line) {
    return eventually([&] {
      for (const auto& record : capture.records()) {
        if (record.message == line) return true;
      }
      return false;
    });
  };
  // The line gives the device, then each application with its level to two decimals.
  EXPECT_TRUE(logged("Speakers: Waveform Radio 0.50, Podcast Player 0.00"));

  // The radio tapped, muted while tapped, and played at half its level by the app's block.
  const auto radio = application("Waveform Radio");
  ASSERT_TRUE(radio);
  // The tap mixes down only the radio's process and is private. Its mute behaviour silences the
  // radio's direct path while it is tapped, so what the speakers get from the radio is what the
  // block plays.
  auto description = CATapDescription::stereoMixdown({radio->process});
  description->setPrivate(true);
  description->setMuteBehavior(CATapMuteBehavior::mutedWhenTapped);
  AudioObjectID tap = 0;
  AudioObjectID aggregate = 0;
  AudioDeviceIOProcID proc = nullptr;
  testing::BlockLog blocks;
  ASSERT_EQ(AudioSystem::createProcessTap(*description, tap), AudioStatus::noError);
  ASSERT_EQ(
      AudioSystem::createAggregateDevice(
          OutputRoute::aggregateDescription("Speakers", description->uuidString()), aggregate),
      AudioStatus::noError);
  ASSERT_EQ(AudioSystem::createIOProcIDWithBlock(proc, aggregate, nullptr, blocks.block(0, 0.5f)),
            AudioStatus::noError);
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  // The block plays the radio at half of 0.5, so the meters drop to 0.25 and the log marks the
  // radio as tapped.
  EXPECT_TRUE(heard("Waveform Radio", 0.25f));
  EXPECT_TRUE(logged("Speakers: Waveform Radio 0.25 (tapped), Podcast Player 0.00"));
  // Logged again only when it changed.
  const auto records = capture.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const LogRecord& record) {
                            return record.message ==
                                   "Speakers: Waveform Radio 0.50, Podcast Player 0.00";
                          }),
            1);
  EXPECT_EQ(AudioSystem::deviceStop(aggregate, proc), AudioStatus::noError);
}

TEST_F(AudioScenarioTest, AnApplicationThatEndsLeavesTheAudioSystem) {
  AudioScenario::load(write(twoApplications));
  const auto radio = application("Waveform Radio");
  const auto podcasts = application("Podcast Player");
  ASSERT_TRUE(radio && podcasts);
  // SIGKILL gives the radio no chance to leave on its own, so the scenario must notice its death.
  ASSERT_EQ(::kill(radio->pid, SIGKILL), 0);
  // The scenario's watcher takes the process out of the audio system first and out of its own
  // list a moment later: wait for both.
  EXPECT_TRUE(eventually([&] {
    return processList() == std::vector{podcasts->process} &&
           AudioScenario::applications() == std::vector{*podcasts};
  }));
  // Checked again outside the wait, so that a failure prints the actual list.
  EXPECT_EQ(AudioScenario::applications(), std::vector{*podcasts});
  EXPECT_EQ(AudioScenario::heardLevel("Waveform Radio"), std::nullopt);
  // Only the killed child has ended.
  EXPECT_FALSE(hasEnded(podcasts->pid));
}

TEST_F(AudioScenarioTest, UnloadingEndsTheChildrenAndRemovesTheirBundles) {
  AudioScenario::load(write(twoApplications));
  const auto applications = AudioScenario::applications();
  ASSERT_EQ(applications.size(), 2u);
  // The parent of the first application's bundle is the folder of bundles that unload must remove.
  const auto bundles =
      fs::path(AppResolver::resolve(applications[0].pid)->bundleURL.path()).parent_path();
  ASSERT_TRUE(fs::exists(bundles));
  AudioScenario::unload();
  // Checked at once, without waiting, because unload must not return before its children have
  // ended.
  for (const auto& application : applications) EXPECT_TRUE(hasEnded(application.pid));
  EXPECT_FALSE(fs::exists(bundles));
  EXPECT_TRUE(AudioScenario::applications().empty());
  EXPECT_TRUE(processList().empty());
}

// The name labels the trace, contents is written as the scenario file, and problem is a substring
// the error message must contain.
struct BadScenario {
  std::string name;
  std::string contents;
  std::string problem;
};

TEST_F(AudioScenarioTest, ABadScenarioIsRefusedWithTheFileAndTheProblemAndLeavesNothing) {
  // Both builders wrap the given members in an otherwise valid application or browser, so each
  // case has exactly one fault.
  const auto withApplication = [](const std::string& members) {
    return R"({"applications": [{"name": "Radio", "bundleIdentifier": "com.example.Radio", )" +
           members + "}]}";
  };
  const std::string tone = R"("signal": {"kind": "tone", "amplitude": 0.5, "frequency": 440})";
  const auto browser = [&](const std::string& members) {
    return R"({"browser": {"name": "Chromium", "bundleIdentifier": "org.chromium.Chromium", )" +
           tone + ", " + members + "}}";
  };
  const std::vector<BadScenario> cases{
      {"not JSON", "{\"devices\": [", "it isn't valid JSON"},
      {"a misspelt member", R"({"aplications": []})",
       "The scenario has a member \"aplications\" that no scenario has"},
      {"two default devices",
       R"({"devices": [{"uid": "A", "outputChannels": [2], "default": true},
                       {"uid": "B", "outputChannels": [2], "default": true}]})",
       "more than one device is the default output device"},
      {"a device without channels", R"({"devices": [{"uid": "A", "outputChannels": [0]}]})",
       "devices[0].outputChannels[0] should be a channel count from 1 to 64"},
      {"a name that is a path",
       R"({"applications": [{"name": "../Radio", "bundleIdentifier": "a.b", )" + tone + "}]}",
       "applications[0].name should be a name"},
      {"an icon outside the scenario's folder",
       withApplication(R"("icon": "../radio.png", )" + tone),
       "applications[0].icon should be a relative path without \".\" or \"..\""},
      {"an absolute icon path", withApplication(R"("icon": "/etc/hostname", )" + tone),
       "applications[0].icon should be a relative path"},
      {"a missing icon", withApplication(R"("icon": "icons/none.png", )" + tone),
       "applications[0].icon: there is no file at "},
      {"an unknown signal", withApplication(R"("signal": {"kind": "sine"})"),
       "applications[0].signal.kind should be \"silence\", \"constant\" or \"tone\", not \"sine\""},
      {"an amplitude above 1",
       withApplication(R"("signal": {"kind": "tone", "amplitude": 2, "frequency": 440})"),
       "applications[0].signal.amplitude should lie between 0 and 1"},
      {"a tone without a frequency",
       withApplication(R"("signal": {"kind": "tone", "amplitude": 1})"),
       "applications[0].signal.frequency is missing"},
      {"a bundle identifier with a space",
       R"({"applications": [{"name": "Radio", "bundleIdentifier": "com.example Radio", )" + tone +
           "}]}",
       "applications[0].bundleIdentifier should be a bundle identifier"},
      {"two applications of one name",
       R"({"applications": [{"name": "Radio", "bundleIdentifier": "a.b", )" + tone +
           R"(}, {"name": "Radio", "bundleIdentifier": "a.c", )" + tone + "}]}",
       "applications[1].name \"Radio\" is already the name of another"},
      {"a browser data folder outside the support folder",
       browser(R"("userDataFolder": "../Chromium", "nativeMessagingHost": "a.b", "tabs": [])"),
       "browser.userDataFolder should be a relative path without \".\" or \"..\""},
      {"a browser without tabs",
       browser(R"("userDataFolder": "Chromium", "nativeMessagingHost": "a.b")"),
       "browser.tabs is missing"},
      {"a favicon larger than the app takes",
       browser(R"("userDataFolder": "Chromium", "nativeMessagingHost": "a.b",
                  "tabs": [{"title": "Radio", "favicon": "icons/large.png"}])"),
       "browser.tabs[0].favicon: " + (folder.path() / "icons/large.png").string() +
           " is larger than 64 KiB"},
      {"a tab that isn't audible or not",
       browser(R"("userDataFolder": "Chromium", "nativeMessagingHost": "a.b",
                  "tabs": [{"title": "Radio", "audible": "yes"}])"),
       "browser.tabs[0].audible should be true or false"},
  };
  // 64 << 10 is 65536 bytes, so one more byte puts this favicon just over the 64 KiB limit that
  // its case quotes.
  writeFile(folder.path() / "icons/large.png", std::string((64 << 10) + 1, 'x'));
  // What was loaded before stays loaded only until the failed load replaces it.
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    // A good scenario is loaded in each round, so the checks below show that a refused load also
    // ends what was loaded before it.
    AudioScenario::load(write(twoApplications));
    const auto before = AudioScenario::applications();
    const auto file = write(bad.contents);
    try {
      // Must throw AudioScenarioError; falling through to the next line records a failure.
      AudioScenario::load(file);
      ADD_FAILURE() << "loaded";
    } catch (const AudioScenarioError& error) {
      const std::string message = error.what();
      // Every message starts with the scenario file's path and then gives the problem.
      EXPECT_NE(message.find("The audio scenario " + file.string() + " can't be loaded: "),
                std::string::npos)
          << message;
      EXPECT_NE(message.find(bad.problem), std::string::npos) << message;
    }
    // After a refused load nothing is left: no applications, no process objects, and the earlier
    // children end.
    EXPECT_TRUE(AudioScenario::applications().empty());
    EXPECT_TRUE(processList().empty());
    for (const auto& application : before) {
      EXPECT_TRUE(eventually([&] { return hasEnded(application.pid); }));
    }
  }
  try {
    // A file that doesn't exist is refused the same way, and its message names the file.
    AudioScenario::load(folder.path() / "none.json");
    ADD_FAILURE() << "loaded";
  } catch (const AudioScenarioError& error) {
    EXPECT_NE(std::string(error.what()).find("none.json can't be loaded: there is no such file"),
              std::string::npos)
        << error.what();
  }
}

// Standard error of this process and of the children it starts from now on, in a file.
class StandardErrorFile {
 public:
  // saved_ is initialised before this body runs, so it already holds the original standard error
  // when dup2 replaces descriptor 2. The flush sends text already buffered to the old destination,
  // not to the file.
  explicit StandardErrorFile(fs::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  // Puts the original standard error back and copies the file's text to it, so the run's output
  // still shows what was captured.
  ~StandardErrorFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Written only after the dup2, so the captured text goes to the restored standard error and
    // not back into the file.
    std::fputs(readFile(path_).c_str(), stderr);
  }
  // Reads the whole file on each call. Tests poll it inside eventually until the expected line
  // shows up.
  std::string text() const { return readFile(path_); }

 private:
  fs::path path_;
  // F_DUPFD_CLOEXEC keeps this copy of the original standard error out of children, which inherit
  // only the file on descriptor 2.
  int saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
};

// One browser playing a 330 Hz tone at 0.25, with an audible tab that has the radio's icon as
// favicon and a silent tab without one.
constexpr std::string_view browserScenario = R"({
  "devices": [{"uid": "Speakers", "outputChannels": [2], "default": true}],
  "browser": {
    "name": "Chromium", "bundleIdentifier": "org.chromium.Chromium",
    "userDataFolder": "Chromium", "nativeMessagingHost": "app.corbelwick.velloran",
    "signal": {"kind": "tone", "amplitude": 0.25, "frequency": 330},
    "tabs": [
      {"title": "Lo-fi radio", "audible": true, "favicon": "icons/radio.png"},
      {"title": "Recipes", "audible": false}
    ]
  }
})";

TEST_F(AudioScenarioTest, TheBrowserReportsItsTabsThroughTheHostAndHearsTheGainsOfTheApp) {
  // Opened first, so the lines that the scenario's browser and host write to standard error land
  // in the file.
  const StandardErrorFile errors(folder.path() / "errors.log");
  const AppID chromium("org.chromium.Chromium");
  // This test program plays the app: a browser link at the app's socket.
  const auto link =
      BrowserLink::make(BridgeServer(BridgeLocation::socketURL("app.corbelwick.velloran"),
                                     PeerRequirement(hostSigningIdentifier)));
  // Kept in an optional, so the reader can be destroyed explicitly once it has ended, before the
  // link goes away.
  std::optional<bridgetest::TabReader> reader(std::in_place, liveBrowserLinkClient(link).tabs());

  // The link already listens when the browser starts, so the browser can start the host at once.
  AudioScenario::load(write(browserScenario));
  const auto applications = AudioScenario::applications();
  ASSERT_EQ(applications.size(), 1u);
  EXPECT_TRUE(applications[0].isBrowser);
  const auto identity = AppResolver::resolve(applications[0].pid);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->id, chromium);
  EXPECT_EQ(identity->name, "Chromium");

  // The browser looks installed, so the app installs its host there; the browser then starts it.
  const auto installed = HostManifestInstaller::install(
      URL::fileURL(std::string(VELLORAN_APP_BUNDLE) + "/Contents/Helpers/velloran-host"),
      ChromiumBrowser::all(), Folders::applicationSupportDirectory());
  // Exactly one browser gets a manifest: the one the scenario lays out.
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].bundleID, chromium.rawValue());

  // The first tab must carry the icon's bytes as its favicon, and the second tab must carry none.
  ASSERT_TRUE(reader->shows([&](const bridgetest::TabMap& map) {
    const auto tabs = map.find(chromium);
    if (tabs == map.end() || tabs->second.size() != 2) return false;
    const auto& radio = tabs->second[0];
    const auto& recipes = tabs->second[1];
    return radio.title == "Lo-fi radio" && radio.isAudible &&
           radio.favicon == std::vector<std::uint8_t>(iconBytes.begin(), iconBytes.end()) &&
           recipes.title == "Recipes" && !recipes.isAudible && !recipes.favicon;
  })) << errors.text();

  const auto radio = reader->latest()->at(chromium)[0].id.tab;
  // A volume of 0.5 on the radio tab must show up in the browser's log as 25 %.
  link->setTabVolumes({{radio, Volume(0.5, false)}}, chromium);
  EXPECT_TRUE(eventually([&] {
    return errors.text().find("Chromium: tab \"Lo-fi radio\" plays at 25 %\n") != std::string::npos;
  })) << errors.text();
  // Sending no volumes for the browser brings the tab back to 100 %.
  link->setTabVolumes({}, chromium);
  EXPECT_TRUE(eventually([&] {
    return errors.text().find("Chromium: tab \"Lo-fi radio\" plays at 100 %\n") !=
           std::string::npos;
  })) << errors.text();

  // The browser's end ends its host, which leaves the app.
  AudioScenario::unload();
  // The browser's entry leaves the map once its host has gone.
  EXPECT_TRUE(reader->shows([&](const bridgetest::TabMap& map) { return !map.contains(chromium); }))
      << errors.text();
  // The reader is cancelled and seen to end before it is destroyed.
  reader->cancel();
  EXPECT_TRUE(eventually([&] { return reader->hasEnded(); }));
  reader.reset();
}

// The app writes the host manifest as it starts, before it listens: the browser, which finds the
// manifest at once, waits for the app before it starts the host, so the host finds the app.
TEST_F(AudioScenarioTest, TheBrowserStartsTheHostOnlyOnceTheAppListens) {
  const StandardErrorFile errors(folder.path() / "errors.log");
  const AppID chromium("org.chromium.Chromium");
  AudioScenario::load(write(browserScenario));
  HostManifestInstaller::install(
      URL::fileURL(std::string(VELLORAN_APP_BUNDLE) + "/Contents/Helpers/velloran-host"),
      ChromiumBrowser::all(), Folders::applicationSupportDirectory());
  const URL bridge = BridgeLocation::socketURL("app.corbelwick.velloran");
  // No link listens yet, so the browser must report that it is waiting at this path instead of
  // starting the host.
  ASSERT_TRUE(eventually([&] {
    return errors.text().find("Chromium: the extension waits for the app to listen at " +
                              bridge.path() + "\n") != std::string::npos;
  })) << errors.text();

  // Only now does the app listen. The tabs arriving then show that the waiting browser started the
  // host.
  const auto link = BrowserLink::make(BridgeServer(bridge, PeerRequirement(hostSigningIdentifier)));
  std::optional<bridgetest::TabReader> reader(std::in_place, liveBrowserLinkClient(link).tabs());
  EXPECT_TRUE(reader->shows([&](const bridgetest::TabMap& map) {
    const auto tabs = map.find(chromium);
    return tabs != map.end() && tabs->second.size() == 2;
  })) << errors.text();
  // Neither an error nor the host's end was logged, so the host found the app on its first try.
  EXPECT_EQ(errors.text().find("<Error>"), std::string::npos) << errors.text();
  EXPECT_EQ(errors.text().find("the host ended"), std::string::npos) << errors.text();

  AudioScenario::unload();
  reader->cancel();
  EXPECT_TRUE(eventually([&] { return reader->hasEnded(); }));
  reader.reset();
  // The data folder lasts the whole run, so the manifest that install wrote is removed for the
  // tests after this one.
  fs::remove(fs::path(Folders::applicationSupportDirectory().path()) /
             "Chromium/NativeMessagingHosts/app.corbelwick.velloran.json");
}

TEST_F(AudioScenarioTest, TheBrowserLetsGoOfAHostThatSendsAMessageLargerThanItTakes) {
  const StandardErrorFile errors(folder.path() / "errors.log");
  // The browser starts its host only while an app listens; this one never accepts.
  const URL bridge = BridgeLocation::socketURL("app.corbelwick.velloran");
  // A socket that listens but never accepts meets the browser's condition for starting its host.
  const int listener = makeListeningSocket(bridge);
  // A host that announces a message of 4 GiB less one byte, then waits for its input to end.
  const fs::path host = folder.path() / "boasting-host";
  writeFile(host, "#!/bin/sh\nprintf '\\377\\377\\377\\377'\ncat >/dev/null\n");
  // The script must be executable for the browser to start it.
  fs::permissions(host, fs::perms::owner_all);
  AudioScenario::load(write(browserScenario));
  const fs::path manifests =
      fs::path(Folders::applicationSupportDirectory().path()) / "Chromium/NativeMessagingHosts";
  fs::create_directories(manifests);
  // Written under a temporary name and then renamed, so the browser, which picks manifests up as
  // they appear, never reads a half-written one.
  writeFile(manifests / "app.corbelwick.velloran.json.tmp",
            R"({"name": "app.corbelwick.velloran", "type": "stdio", "path": ")" + host.string() +
                R"(", "allowed_origins": ["chrome-extension://abc/"]})");
  fs::rename(manifests / "app.corbelwick.velloran.json.tmp",
             manifests / "app.corbelwick.velloran.json");
  EXPECT_TRUE(eventually([&] {
    return errors.text().find(
               "Chromium: the host sent a message of 4294967295 bytes, more than "
               "the browser takes; disconnecting\n") != std::string::npos;
  })) << errors.text();
  // After disconnecting, the extension schedules another attempt 1 s later.
  EXPECT_TRUE(eventually([&] {
    return errors.text().find("Chromium: the extension connects again in 1 s\n") !=
           std::string::npos;
  })) << errors.text();
  AudioScenario::unload();
  // The manifest, the listener and the socket file are all removed, so later tests find nobody at
  // the app's socket.
  fs::remove(manifests / "app.corbelwick.velloran.json");
  ::close(listener);
  ::unlink(bridge.path().c_str());
}

TEST_F(AudioScenarioTest, TheDemoScenarioPlaysSeveralApplicationsAndABrowserTheAppKnows) {
  // The demo file is checked as JSON first: two devices, a browser the app installs its host for,
  // that host's name, and at least three tabs.
  const auto demo = nlohmann::json::parse(readFile(VELLORAN_DEMO_SCENARIO));
  EXPECT_EQ(demo.at("devices").size(), 2u);
  const auto& browser = demo.at("browser");
  const auto& browsers = ChromiumBrowser::all();
  EXPECT_TRUE(std::any_of(browsers.begin(), browsers.end(), [&](const ChromiumBrowser& known) {
    return known.bundleID == browser.at("bundleIdentifier") &&
           known.userDataFolder == browser.at("userDataFolder");
  })) << "the app installs its host for the browser";
  EXPECT_EQ(browser.at("nativeMessagingHost"), HostManifestInstaller::hostName);
  EXPECT_GE(browser.at("tabs").size(), 3u);

  AudioScenario::load(VELLORAN_DEMO_SCENARIO);
  const auto applications = AudioScenario::applications();
  // At least four applications, with the browser last.
  ASSERT_GE(applications.size(), 4u);
  EXPECT_TRUE(applications.back().isBrowser);
  for (const auto& application : applications) {
    SCOPED_TRACE(application.name);
    const auto identity = AppResolver::resolve(application.pid);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->name, application.name);
    // An empty optional never compares greater than 0, so this waits until the application is both
    // known and audible.
    EXPECT_TRUE(eventually([&] { return AudioScenario::heardLevel(application.name) > 0.0f; }))
        << "it plays";
  }
}

// The holder plays an app that loads the scenario named by the environment on its first use of
// the audio system, on a thread that then ends.
class Holder {
 public:
  // Reads one byte at a time until two newlines have arrived, so nothing past the two lines is
  // consumed. The first word is skipped, the words up to "processes" are child pids, and the word
  // after it is a count. "w 101 102\nprocesses 2\n" gives pids {101, 102} and 2. If output ends
  // early, whatever was read is parsed, and no output gives no pids and 0.
  explicit Holder(const fs::path& scenario)
      : process_(VELLORAN_SCENARIO_HOLDER, {},
                 {{std::string(AudioScenario::environmentVariable), scenario.string()}}) {
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      const auto byte = hosttest::readExactly(process_.output(), 1);
      if (!byte) break;
      text.push_back(static_cast<char>((*byte)[0]));
    }
    std::istringstream lines(text);
    std::string word;
    lines >> word;
    while (lines >> word && word != "processes") pids_.push_back(std::stoi(word));
    lines >> processes_;
  }

  hosttest::Process& process() { return process_; }
  const std::vector<pid_t>& pids() const { return pids_; }
  std::size_t processes() const { return processes_; }

 private:
  hosttest::Process process_;
  std::vector<pid_t> pids_;
  std::size_t processes_ = 0;
};

// The name labels the trace, and end makes the holder end in that way.
struct Ending {
  std::string name;
  std::function<void(hosttest::Process&)> end;
};

TEST_F(AudioScenarioTest, TheChildrenEndWithTheAppHoweverItEnds) {
  const auto scenario = write(twoApplications);
  const std::vector<Ending> endings{
      {"returns from main", [](hosttest::Process& app) { app.write(hosttest::bytes("exit\n")); }},
      {"aborts", [](hosttest::Process& app) { app.write(hosttest::bytes("abort\n")); }},
      {"is killed", [](hosttest::Process& app) { ::kill(app.pid(), SIGKILL); }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    Holder holder(scenario);
    ASSERT_EQ(holder.pids().size(), 2u) << holder.process().errors();
    EXPECT_EQ(holder.processes(), 2u);
    const auto executable = AppResolver::executablePath(holder.pids()[0]);
    ASSERT_TRUE(executable);
    // Four levels up from bundles/<app>/Contents/MacOS/<name>, through MacOS, Contents and the
    // bundle, lies the folder of all bundles.
    const auto bundles =
        fs::path(*executable).parent_path().parent_path().parent_path().parent_path();
    // The thread that loaded them has ended; they haven't.
    for (const pid_t pid : holder.pids()) EXPECT_FALSE(hasEnded(pid));

    ending.end(holder.process());
    // Collects the holder's exit. The children must end and the bundles must go even after
    // SIGKILL, when the holder itself gets no chance to act.
    holder.process().finish();
    for (const pid_t pid : holder.pids()) {
      EXPECT_TRUE(eventually([&] { return hasEnded(pid); })) << pid;
    }
    // By the app when it could, else by the children as they went.
    EXPECT_TRUE(eventually([&] { return !fs::exists(bundles); }));
  }
}

TEST_F(AudioScenarioTest, AScenarioTheAppCantLoadIsLoggedAndLeavesTheAudioSystemEmpty) {
  // The application has no bundleIdentifier, so loading fails and no child is started.
  const auto scenario = write(R"({"applications": [{"name": "Radio"}]})");
  Holder holder(scenario);
  EXPECT_TRUE(holder.pids().empty());
  EXPECT_EQ(holder.processes(), 0u);
  // Closing its input lets the holder end on its own. A failed load is only logged, so it still
  // exits 0.
  holder.process().closeInput();
  EXPECT_EQ(holder.process().finish(), 0);
  const auto errors = holder.process().errors();
  // The log line carries the error level, the category, the file and the problem.
  EXPECT_NE(errors.find("<Error> [app.corbelwick.velloran.emulation:AudioScenario] The audio "
                        "scenario " +
                        scenario.string() +
                        " can't be loaded: applications[0].bundleIdentifier is missing"),
            std::string::npos)
      << errors;
}

}  // namespace
}  // namespace velloran
