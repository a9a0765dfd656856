/*
 * Loads a scenario file into the emulated audio system, runs one child process per application and
 * browser, meters what the default output device plays of each, and tears it all down again.
 * AudioScenario::load holds loadingMutex, unloads any loaded scenario, and calls start, which
 * reads the file, resets the system, adds the devices, lays out a bundle per child in a temporary
 * folder, spawns and registers the children, and then starts the meters, the I/O thread and a
 * watcher thread. The watcher reaps children that end by themselves, takes the meters every
 * metering period and logs levels every few periods. The readers take loadedMutex and then the
 * scenario's readings mutex. Loaded::tearDown undoes these steps in reverse.
 */
#include "Platform/CoreAudio/AudioScenario.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// The C library's header declares these without C linkage (glibc 2.36).
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/CoreAudio/AudioMeters.hpp"
#include "Platform/CoreAudio/AudioScenarioFile.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/CoreAudio/EmulatedAudioSystem.hpp"
#include "Platform/Dispatch/AlternateSignalStack.hpp"
#include "Platform/Foundation/FileAccess.hpp"
#include "Platform/Foundation/Folders.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/PropertyListSerialization.hpp"

// Passed to posix_spawn, so each child inherits this process's environment.
extern char** environ;

namespace velloran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using coreaudio::AudioMeters;
using coreaudio::EmulatedAudioSystem;
using coreaudio::ScenarioApplication;
using coreaudio::ScenarioFile;
using Clock = std::chrono::steady_clock;

// The I/O thread plays in real time: 10 ms at the emulated 48 kHz.
constexpr std::uint32_t ioFrames = 480;
// 480 frames / 48000 frames per second = 0.01 s, so each cycle covers exactly one period.
constexpr std::chrono::microseconds ioPeriod = 10ms;
// Each metering period's peaks are what heardLevel reports; the log gathers four of them.
constexpr auto meteringPeriod = 250ms;
// 4 × 250 ms, so at most one log line a second.
constexpr int periodsPerLogLine = 4;
// A level that moved less than this since the last line is not worth another.
constexpr float noticeableChange = 0.02f;
// How long unloading waits for the children to end after their pipe closed, before it kills them.
constexpr auto childPatience = 3s;

// Allocated and never destroyed, so it stays usable during static destruction and from the handler
// registered with atexit.
const Logger& scenarioLog() {
  static const auto* const log =
      new Logger("app.corbelwick.velloran.emulation", "AudioScenario", Logger::Bursts::written);
  return *log;
}

// Same wording as Reader::fail in the file reader, so every load error reads alike.
[[noreturn]] void failLoading(const fs::path& file, const std::string& problem) {
  throw AudioScenarioError("The audio scenario " + file.string() + " can't be loaded: " + problem);
}

// One spawned application or browser, in the order it was launched.
struct Child {
  std::string name;
  std::string bundleID;
  // Kept for waitpid when tearing down; used only while pidfd is open.
  pid_t pid = 0;
  // Readable once the child has ended.
  int pidfd = -1;
  AudioObjectID process = audioObjectUnknown;
  // Copied into AudioScenario::Application by applications().
  bool isBrowser = false;
  // Guarded by Loaded::readings.
  bool running = true;
  // The last metering period's level, read by heardLevel; empty before the first period ends and
  // after the child ended.
  std::optional<float> lastPeriod;
};

// A loaded scenario: its folder of bundles, its children and the thread that watches them.
struct Loaded {
  fs::path folder;
  // The write end of every child's standard input: when it closes, they end.
  int lifeline = -1;
  std::vector<Child> children;
  std::unique_ptr<AudioMeters> meters;
  // Writing a byte to wake[1] makes the watcher's poll return and the watcher leave its loop.
  int wake[2] = {-1, -1};
  std::thread watcher;
  // Guards each child's running and lastPeriod between the watcher and the readers.
  std::mutex readings;

  ~Loaded() { tearDown(); }

  // Whether tearing down leaves a pristine system. Not at exit: the app's listener and I/O blocks
  // would be destroyed while the app itself is being destroyed.
  bool resetsSystem = true;

  void watch();
  void logLevels(const std::vector<float>& levels, const std::vector<bool>& tapped);
  void tearDown();

  // The levels and tapped flags of the last line logged.
  std::vector<float> loggedLevels;
  std::vector<bool> loggedTapped;
  std::string loggedDevice;
};

// Serialises loading and unloading, which take their time: children start and end meanwhile.
std::mutex loadingMutex;
// Guards the pointer for the readers; the watcher never takes it, so unloading may wait for the
// watcher without it.
std::mutex loadedMutex;
// Owned; created by load and deleted only by unloadLocked.
Loaded* loaded = nullptr;

// The caller holds loadingMutex. The pointer is taken out under loadedMutex, but deleted outside
// it, so readers see either the whole scenario or none, and are not held up for the up to
// childPatience that tearing down may wait.
void unloadLocked(bool resetsSystem = true) {
  Loaded* scenario = nullptr;
  {
    std::lock_guard lock(loadedMutex);
    scenario = std::exchange(loaded, nullptr);
  }
  // Set before the delete, because the destructor's tearDown reads it.
  if (scenario != nullptr) scenario->resetsSystem = resetsSystem;
  delete scenario;
}

void closeDescriptor(int& descriptor) {
  // Exchanging first leaves -1 behind, so a second call does nothing.
  if (descriptor >= 0) ::close(std::exchange(descriptor, -1));
}

void Loaded::tearDown() {
  // Not joinable when start failed before launching the watcher; then there is nothing to wake.
  if (watcher.joinable()) {
    const char stop = 0;
    // Retried only on EINTR; one byte is enough to make the wake end readable.
    while (::write(wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    watcher.join();
  }
  closeDescriptor(wake[0]);
  closeDescriptor(wake[1]);
  // The meters go only once no cycle can use them any more.
  EmulatedAudioSystem::shared().setMeters(nullptr);
  // Stopped after the meters are detached, and before they are freed, so no cycle in flight uses
  // freed meters.
  AudioSystemScript::stopIOThread();
  meters.reset();

  // Every child holds only the read end of this pipe, so closing the write end gives each child
  // end-of-file on standard input.
  closeDescriptor(lifeline);
  // One deadline for all children: if the first takes 2 s to end, the second gets at most 1 s
  // before it is killed.
  const auto giveUp = Clock::now() + childPatience;
  for (auto& child : children) {
    // One that ended by itself was collected already, and its process id may be another's now.
    if (child.pidfd < 0) continue;
    pollfd ended{child.pidfd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
    // One ready descriptor means the child ended; a timeout or an error leads to SIGKILL. A
    // deadline already past gives a zero timeout, so the check does not block.
    if (::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) {
      ::pidfd_send_signal(child.pidfd, SIGKILL, nullptr, 0);
    }
    // Reaps the child whether it ended by itself or by SIGKILL, retrying on EINTR.
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    closeDescriptor(child.pidfd);
  }
  children.clear();
  // Empty when start failed before mkdtemp succeeded.
  if (!folder.empty()) {
    // Errors are ignored: tearing down runs from a destructor and must not throw.
    std::error_code error;
    fs::remove_all(folder, error);
    folder.clear();
  }
  if (resetsSystem) AudioSystemScript::reset();
}

// Runs on the watcher thread until the wake pipe becomes readable or poll fails with something
// other than EINTR.
void Loaded::watch() {
  auto nextPeriod = Clock::now() + meteringPeriod;
  int periods = 0;
  // Per child, the maximum over the periods of the current log line, and whether any of those
  // periods was tapped.
  std::vector<float> levels(children.size(), 0);
  std::vector<bool> tapped(children.size(), false);
  for (;;) {
    // Rebuilt each round; a reaped child's pidfd is -1, which poll ignores, so index + 1 still
    // matches children[index].
    std::vector<pollfd> watched{{wake[0], POLLIN, 0}};
    for (const auto& child : children) watched.push_back({child.pidfd, POLLIN, 0});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextPeriod - Clock::now()).count();
    // Waits at most until the next period is due; zero once it is past.
    const int ready =
        ::poll(watched.data(), watched.size(), static_cast<int>(std::max<long>(left, 0)));
    if (ready < 0 && errno != EINTR) return;
    // Checked before the children so that tearing down is never delayed by reaping.
    if (watched[0].revents != 0) return;

    for (std::size_t index = 0; index < children.size(); ++index) {
      Child& child = children[index];
      // Only children whose pidfd became readable, which means they ended.
      if (child.pidfd < 0 || watched[index + 1].revents == 0) continue;
      // It ended by itself: it leaves the audio system, and its descriptor is done.
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED);
      closeDescriptor(child.pidfd);
      try {
        // Invalid arguments are swallowed because the process may already be gone from the system.
        AudioSystemScript::removeProcess(child.process);
      } catch (const std::invalid_argument&) {
        // Something reset the system meanwhile.
      }
      {
        std::lock_guard lock(readings);
        child.running = false;
        // Cleared under the lock so heardLevel reports nothing for an ended child from now on.
        child.lastPeriod.reset();
      }
      scenarioLog().info("%s ended", child.name);
    }

    // A child ending wakes poll early; the metering waits for the real deadline.
    if (Clock::now() < nextPeriod) continue;
    // Advanced by a period, not from now, so a late wake-up shortens the next period instead of
    // shifting all that follow.
    nextPeriod += meteringPeriod;
    for (std::size_t index = 0; index < children.size(); ++index) {
      Child& child = children[index];
      // Taking resets the slot to silence, so each reading covers one period; an ended child's
      // slot is still read and emptied.
      const auto reading = meters->take(child.process);
      // Four periods at 0.1, 0.4, 0.2 and 0.3 show as 0.40 on the line.
      levels[index] = std::max(levels[index], reading.level());
      tapped[index] = tapped[index] || reading.wasTapped;
      std::lock_guard lock(readings);
      // A child marked ended keeps lastPeriod empty.
      if (child.running) child.lastPeriod = reading.level();
    }
    // Every fourth period, about once a second; the accumulators start again from zero afterwards.
    if (++periods % periodsPerLogLine == 0) {
      logLevels(levels, tapped);
      std::fill(levels.begin(), levels.end(), 0.0f);
      std::fill(tapped.begin(), tapped.end(), false);
    }
  }
}

// Logs the default output device and each running child's level, but only when something changed
// since the last line.
void Loaded::logLevels(const std::vector<float>& levels, const std::vector<bool>& tapped) {
  // Read under the emulated system's lock; empty when the default output device is not among the
  // devices.
  const std::string device = EmulatedAudioSystem::shared().withLock([](const auto& state) {
    const auto found = state.devices.find(state.defaultOutputDevice);
    if (found == state.devices.end()) return std::string();
    return found->second.uid.value_or(std::string("Output device"));
  });
  // -1 marks a child that ended: it leaves the line, and its ending counts as a change.
  std::vector<float> shown(levels.size(), -1.0f);
  for (std::size_t index = 0; index < children.size(); ++index) {
    if (children[index].pidfd >= 0) shown[index] = levels[index];
  }
  // The first call always logs, since loggedLevels starts empty while there are children.
  bool changed =
      device != loggedDevice || tapped != loggedTapped || shown.size() != loggedLevels.size();
  for (std::size_t index = 0; !changed && index < shown.size(); ++index) {
    // A move from 0.30 to 0.31 writes no line; a move from 0.30 to 0.35 writes one.
    changed = (shown[index] < 0) != (loggedLevels[index] < 0) ||
              std::fabs(shown[index] - loggedLevels[index]) >= noticeableChange;
  }
  if (!changed) return;
  loggedDevice = device;
  loggedLevels = shown;
  loggedTapped = tapped;

  // Stored as logged anyway, so losing the device is logged once and not every second.
  if (device.empty()) {
    scenarioLog().info("No output device plays");
    return;
  }
  std::string line = device + ":";
  bool first = true;
  for (std::size_t index = 0; index < children.size(); ++index) {
    if (shown[index] < 0) continue;
    char level[32];
    std::snprintf(level, sizeof level, " %.2f", static_cast<double>(shown[index]));
    line +=
        (first ? " " : ", ") + children[index].name + level + (tapped[index] ? " (tapped)" : "");
    first = false;
  }
  // Every child has ended, but the device line still shows.
  if (first) line += " nothing";
  scenarioLog().info("%s", line);
}

// Lays out "<folder>/<name>.app" around a copy of the stand-in program, as an installed
// application is: the executable, the information dictionary and the icon.
fs::path layOutBundle(const fs::path& folder, const ScenarioApplication& application) {
  // The bundle's folder is named after the application; the file reader keeps names unique, so the
  // folders do not collide.
  const fs::path contents = folder / (application.name + ".app") / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  // A copy, not a link: the system names a process by the file it runs, links resolved.
  const fs::path executable = contents / "MacOS" / application.name;
  // The executable takes the application's name, so the process is named after the application.
  fs::copy_file(VELLORAN_EMULATED_APP_PROGRAM, executable);
  // Mode 0755: executable by everyone, writable only by the owner.
  fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  PlistValue::Dictionary info{
      {"CFBundleIdentifier", application.bundleID},
      {"CFBundleName", application.name},
      {"CFBundleExecutable", application.name},
      {"CFBundlePackageType", std::string("APPL")},
  };
  // The icon keeps its file name, which the dictionary then names.
  if (application.icon) {
    const fs::path iconName = application.icon->filename();
    fs::copy_file(*application.icon, contents / "Resources" / iconName);
    info.emplace("CFBundleIconFile", iconName.string());
  }
  const auto data =
      PropertyListSerialization::data(PlistValue(std::move(info)), PropertyListFormat::xml);
  if (!data)
    throw std::runtime_error("Can't write the information dictionary of " + application.name);
  // Written with mode 0644; a nonzero result is an errno value.
  if (const int error = fileaccess::writeFileAtomically(contents / "Info.plist", *data, 0644)) {
    throw std::system_error(error, std::generic_category(), "Writing " + application.name);
  }
  return executable;
}

// What the browser stand-in needs: where the host manifest will appear and the tabs to report.
fs::path writeBrowserSettings(const fs::path& folder, const coreaudio::ScenarioBrowser& browser) {
  // The browser child is told where the host manifest will be; it is built from the browser's user
  // data folder and the host name.
  const fs::path manifest = fs::path(Folders::applicationSupportDirectory().path()) /
                            browser.userDataFolder / "NativeMessagingHosts" /
                            (browser.nativeMessagingHost + ".json");
  nlohmann::json tabs = nlohmann::json::array();
  // Tab ids are numbered from 1 in file order, all in window 1.
  std::int64_t id = 1;
  for (const auto& tab : browser.tabs) {
    nlohmann::json entry{
        {"id", id++}, {"windowId", 1}, {"title", tab.title}, {"audible", tab.isAudible}};
    if (tab.favicon) entry["favicon"] = tab.favicon->string();
    tabs.push_back(std::move(entry));
  }
  const nlohmann::json settings{
      {"name", browser.application.name}, {"manifest", manifest.string()}, {"tabs", tabs}};
  const std::string text = settings.dump(2);
  const fs::path file = folder / "browser.json";
  // Mode 0600, readable only by this user.
  if (const int error = fileaccess::writeFileAtomically(
          file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600)) {
    throw std::system_error(error, std::generic_category(), "Writing " + file.string());
  }
  return file;
}

pid_t spawnChild(const fs::path& executable, const std::vector<std::string>& arguments,
                 int lifeline) {
  // The strings must outlive posix_spawn, since argv points into them; argv[0] is the executable's
  // path.
  std::vector<std::string> argumentCopies{executable.string()};
  argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The pipe's read end as standard input; the duplicate loses close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, lifeline, STDIN_FILENO);
  // Whatever this process blocks or ignores is none of the child's business.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn reports failure by its result, not by errno.
  const int error =
      ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "Starting " + executable.string());
  return pid;
}

// Any failure other than AudioScenarioError destroys the partial scenario, which kills the
// children started so far, removes the folder and resets the system, and is then rethrown as
// AudioScenarioError.
std::unique_ptr<Loaded> start(const fs::path& file) {
  const ScenarioFile scenario = ScenarioFile::read(file);
  auto result = std::make_unique<Loaded>();
  Loaded& state = *result;
  try {
    // Starts from a pristine system, so no earlier devices or processes mix with the scenario's.
    AudioSystemScript::reset();
    AudioSystemScript::setCapturePermission(scenario.capturePermission);
    for (const auto& device : scenario.devices) {
      const AudioObjectID id =
          AudioSystemScript::addDevice({device.uid, device.inputStreams, device.outputStreams});
      if (device.isDefault) AudioSystemScript::setDefaultOutputDevice(id);
    }

    // mkdtemp replaces the six X characters in place with a unique suffix.
    std::string pattern = (fs::temp_directory_path() / "velloran-scenario-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "Making a temporary folder");
    }
    state.folder = pattern;

    int lifeline[2];
    // Both pipes are close-on-exec, so children inherit only the read end that dup2 puts on their
    // standard input.
    if (::pipe2(state.wake, O_CLOEXEC) != 0 || ::pipe2(lifeline, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "Making a pipe");
    }
    // Only the write end is kept; the read end is closed when the try block ends, leaving the
    // children as its only holders.
    state.lifeline = lifeline[1];
    struct CloseReadEnd {
      int descriptor;
      ~CloseReadEnd() { ::close(descriptor); }
    } readEnd{lifeline[0]};

    const auto launch = [&](const ScenarioApplication& application,
                            const std::vector<std::string>& arguments, bool isBrowser) {
      const fs::path executable = layOutBundle(state.folder, application);
      Child child;
      child.name = application.name;
      child.bundleID = application.bundleID;
      child.isBrowser = isBrowser;
      child.pid = spawnChild(executable, arguments, lifeline[0]);
      // On failure the child is not in children yet, so tearing down would not know of it: it is
      // killed and reaped here.
      child.pidfd = ::pidfd_open(child.pid, 0);
      if (child.pidfd < 0) {
        const int error = errno;
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        throw std::system_error(error, std::generic_category(), "Watching " + application.name);
      }
      // The emulated system lists the child under its real process id, with the scenario's signal.
      child.process = AudioSystemScript::addProcess({.pid = child.pid,
                                                     .bundleID = application.bundleID,
                                                     .isRunningOutput = application.isPlaying,
                                                     .signal = application.signal});
      // Added only once spawned, watched and registered, so tearing down finds every child in a
      // consistent state.
      state.children.push_back(std::move(child));
    };
    // The first argument tells the program which part to play.
    for (const auto& application : scenario.applications) launch(application, {"app"}, false);
    if (scenario.browser) {
      // The browser's user data is where the app looks for installed browsers.
      fs::create_directories(fs::path(Folders::applicationSupportDirectory().path()) /
                             scenario.browser->userDataFolder);
      const fs::path settings = writeBrowserSettings(state.folder, *scenario.browser);
      // Launched last, so the browser comes after the applications in children and in
      // applications().
      launch(scenario.browser->application, {"browser", settings.string()}, true);
    }

    std::vector<AudioObjectID> processes;
    for (const auto& child : state.children) processes.push_back(child.process);
    // The meters' slots are fixed here, one per child, and stay for the scenario's life even after
    // children end.
    state.meters = std::make_unique<AudioMeters>(processes);
    // Set before the I/O thread starts, so its first cycle already meters.
    EmulatedAudioSystem::shared().setMeters(state.meters.get());
    AudioSystemScript::startIOThread(ioFrames, ioPeriod);
    // Captures the state by reference; the scenario is on the heap, and tearing down joins the
    // thread before freeing it.
    state.watcher = std::thread([&state] {
      AlternateSignalStack::forThisThread();
      state.watch();
    });
  } catch (const AudioScenarioError&) {
    // Rethrown unchanged; unwinding still destroys the partial scenario.
    throw;
  } catch (const std::exception& error) {
    // Torn down before the error is raised.
    result.reset();
    failLoading(fs::absolute(file), error.what());
  }
  return result;
}

}  // namespace

void AudioScenario::load(const fs::path& file) {
  // Held for the whole load, so a concurrent load or unload waits; loadedMutex is taken only to
  // publish the pointer.
  std::lock_guard loading(loadingMutex);
  unloadLocked();
  // If start throws, nothing is loaded: the previous scenario was already unloaded.
  auto scenario = start(file);
  std::lock_guard lock(loadedMutex);
  loaded = scenario.release();
  // Registered once, after the first successful load; at exit the children end and the bundles go,
  // but the system is not reset.
  static const bool unloadsAtExit = [] {
    std::atexit([] {
      std::lock_guard loadingAtExit(loadingMutex);
      unloadLocked(false);
    });
    return true;
  }();
  (void)unloadsAtExit;
}

void AudioScenario::unload() {
  std::lock_guard loading(loadingMutex);
  unloadLocked();
}

std::vector<AudioScenario::Application> AudioScenario::applications() {
  std::lock_guard lock(loadedMutex);
  std::vector<Application> applications;
  if (loaded == nullptr) return applications;
  // Taken after loadedMutex; the watcher takes only readings, so the order cannot deadlock.
  std::lock_guard readings(loaded->readings);
  for (const auto& child : loaded->children) {
    if (!child.running) continue;
    applications.push_back({child.name, child.bundleID, child.pid, child.process, child.isBrowser});
  }
  return applications;
}

// Names are unique within a scenario file, so at most one child matches.
std::optional<float> AudioScenario::heardLevel(std::string_view name) {
  std::lock_guard lock(loadedMutex);
  if (loaded == nullptr) return std::nullopt;
  std::lock_guard readings(loaded->readings);
  for (const auto& child : loaded->children) {
    if (child.name == name) return child.lastPeriod;
  }
  return std::nullopt;
}

namespace coreaudio {

void loadScenarioNamedByEnvironment() noexcept {
  // Unset and empty both mean that no scenario is loaded.
  const char* const file = std::getenv(std::string(AudioScenario::environmentVariable).c_str());
  if (file == nullptr || *file == '\0') return;
  try {
    AudioScenario::load(file);
    scenarioLog().info("Loaded the audio scenario %s", std::string(file));
  } catch (const std::exception& error) {
    scenarioLog().error("%s", std::string(error.what()));
  }
}

}  // namespace coreaudio
}  // namespace velloran
