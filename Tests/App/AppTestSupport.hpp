#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Host/HostProcess.hpp"
#include "Tests/Support/TestSupport.hpp"

// The app's outside world for its tests: user folders, app bundles in temporary folders, and the
// app as a process that answers commands.
namespace velloran::apptest {

namespace fs = std::filesystem;
using testsupport::Environment;
using testsupport::TemporaryFolder;

// Bounds every wait on the app; nothing depends on the time otherwise.
inline constexpr std::chrono::seconds kPatience{60};

// Retries `condition` until it holds or the patience runs out.
inline bool eventually(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The user's folders of one app: settings, Application Support and caches, and a home.
struct UserFolders {
  explicit UserFolders(const fs::path& root)
      : config(root / "config"), data(root / "data"), cache(root / "cache"), home(root / "home") {
    for (const auto& folder : {config, data, cache, home}) fs::create_directories(folder);
  }
  Environment environment() const {
    return {{"XDG_CONFIG_HOME", config.string()},
            {"XDG_DATA_HOME", data.string()},
            {"XDG_CACHE_HOME", cache.string()},
            {"HOME", home.string()}};
  }
  fs::path manifest(const std::string& browserFolder) const {
    return data / browserFolder / "NativeMessagingHosts/app.corbelwick.velloran.json";
  }
  fs::path socket() const { return data / "app.corbelwick.velloran/bridge.sock"; }

  fs::path config;
  fs::path data;
  fs::path cache;
  fs::path home;
};

// The folders of the whole test run, set in this process's environment for the in-process tests.
class RunFolders {
 public:
  RunFolders() : folders_(root_.path()) {
    for (const auto& [name, value] : folders_.environment())
      ::setenv(name.c_str(), value->c_str(), 1);
    fs::create_directories(folders_.data / "Chromium");
    current_ = &folders_;
  }
  ~RunFolders() { current_ = nullptr; }
  RunFolders(const RunFolders&) = delete;
  RunFolders& operator=(const RunFolders&) = delete;

  static const UserFolders& current() { return *current_; }

 private:
  static inline const UserFolders* current_ = nullptr;
  TemporaryFolder root_;
  UserFolders folders_;
};

// A scenario of the emulated audio system: two applications that play constant levels, so that
// what the output plays of them is exact, and a browser with an audible and a silent tab.
inline fs::path writeScenario(const fs::path& folder) {
  const fs::path file = folder / "scenario.json";
  testsupport::writeFile(file, R"({
  "devices": [{"uid": "Speakers", "outputChannels": [2], "default": true}],
  "capturePermission": true,
  "applications": [
    {"name": "Beta Radio", "bundleIdentifier": "com.example.BetaRadio",
     "signal": {"kind": "constant", "amplitude": 0.5}},
    {"name": "Alpha Player", "bundleIdentifier": "com.example.AlphaPlayer",
     "signal": {"kind": "constant", "amplitude": 0.8}}
  ],
  "browser": {
    "name": "Chromium", "bundleIdentifier": "org.chromium.Chromium",
    "userDataFolder": "Chromium", "nativeMessagingHost": "app.corbelwick.velloran",
    "signal": {"kind": "constant", "amplitude": 0.25},
    "tabs": [{"title": "Song", "audible": true}, {"title": "Notes", "audible": false}]
  }
}
)");
  return file;
}

// A copy of the build tree's app bundle at `app`, with `program` as its main executable and, when
// given, extra entries added to its information dictionary.
inline void layOutApp(const fs::path& app, const fs::path& program,
                      const std::string& extraEntries = "") {
  fs::copy(VELLORAN_APP_BUNDLE, app, fs::copy_options::recursive);
  const fs::path executable = app / "Contents/MacOS/Velloran";
  fs::remove(executable);
  fs::copy_file(program, executable);
  if (extraEntries.empty()) return;
  const fs::path info = app / "Contents/Info.plist";
  std::string text = testsupport::readFile(info);
  text.insert(text.rfind("</dict>"), extraEntries);
  testsupport::writeFile(info, text);
}

// The processes whose parent is `parent`.
inline std::set<pid_t> childrenOf(pid_t parent) {
  std::set<pid_t> children;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (name) state ppid …; the name may hold anything, so read after its last ")".
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z') {
      children.insert(pid);
    }
  }
  return children;
}

inline bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// The app (or the program that plays it) started on Qt's offscreen platform, with its standard
// input and output as a line protocol.
class AppSession {
 public:
  AppSession(const fs::path& program, Environment environment,
             const std::vector<int>& closedDescriptors = {},
             const std::function<void()>& restrict = {}) {
    environment.emplace("QT_QPA_PLATFORM", "offscreen");
    environment.emplace("LANGUAGE", "en");
    process_ = std::make_unique<hosttest::Process>(program, std::vector<std::string>{}, environment,
                                                   closedDescriptors, restrict);
  }

  pid_t pid() const { return process_->pid(); }

  // The next line of output; none when the app ends or stays silent too long.
  std::optional<std::string> line() {
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string found = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return found;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          giveUp - std::chrono::steady_clock::now());
      pollfd ready{process_->output(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      char chunk[1024];
      const ssize_t count = ::read(process_->output(), chunk, sizeof chunk);
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // Sends a command without waiting for an answer.
  bool send(const std::string& command) { return process_->write(hosttest::bytes(command + "\n")); }
  // Sends a command and gives its answer.
  std::optional<std::string> ask(const std::string& command) {
    if (!send(command)) return std::nullopt;
    return line();
  }
  // Asks again until the answer is `expected`; gives the last answer.
  std::optional<std::string> askUntil(const std::string& command, const std::string& expected) {
    std::optional<std::string> answer;
    eventually([&] {
      answer = ask(command);
      return !answer || *answer == expected;
    });
    return answer;
  }

  void closeInput() { process_->closeInput(); }
  // Waits (bounded) for the app to end and gives its exit status; -1 after a signal or on timeout.
  int finish() {
    int status = -1;
    const bool ended = eventually([&] {
      int raw = 0;
      const pid_t done = ::waitpid(process_->pid(), &raw, WNOHANG);
      if (done != process_->pid()) return false;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return true;
    });
    if (!ended) {
      ::kill(process_->pid(), SIGKILL);
      testsupport::waitForExit(process_->pid());
    }
    reaped_ = true;
    return status;
  }
  // What the app wrote to standard error (its log), once it has ended.
  std::string log() const {
    const auto text = hosttest::readToEnd(process_->errorOutput()).value_or(hosttest::Bytes{});
    return std::string(text.begin(), text.end());
  }
  ~AppSession() {
    if (!reaped_) {
      ::kill(process_->pid(), SIGKILL);
      testsupport::waitForExit(process_->pid());
    }
  }
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

 private:
  std::unique_ptr<hosttest::Process> process_;
  std::string buffer_;
  bool reaped_ = false;
};

}  // namespace velloran::apptest
