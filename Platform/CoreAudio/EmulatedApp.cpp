// velloran-emulated-app: the program every application of an audio scenario runs, copied into a
// bundle of its own so that the system takes it for that application.
//
//   <program> app
//       an application: does nothing until its standard input ends, then exits.
//   <program> browser <settings.json>
//       a Chromium browser with the extension installed: also waits for the extension's
//       native-messaging host manifest, starts the host program it names as the browser does
//       (the extension's origin as argument, pipes on its standard input and output), reports the
//       settings' tabs through it and logs each gain the app sends for a tab. It starts the host
//       only while the app listens at its bridge socket, as an extension that has found the app
//       running would: the app writes the manifest as it starts, before it listens.
//
// Standard input is the scenario's lifeline: its end means the app that started the scenario has
// ended, however it ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/FileAccess.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The browser's limit on a message from a host; a larger one ends the connection.
constexpr std::uint32_t maximumMessageLength = 1 << 20;
constexpr std::size_t maximumFileLength = 1 << 20;
// How often and how long the browser looks for the host manifest.
constexpr auto manifestPollInterval = 100ms;
constexpr auto manifestPatience = 120s;
// How long the extension waits before it connects again after the host ended, at first and at most.
constexpr auto firstRetryDelay = 1s;
constexpr auto longestRetryDelay = 8s;
// How long a host gets to end after its input closed.
constexpr auto hostPatience = 2s;

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  std::string contents;
  char buffer[4096];
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
    contents.append(buffer, static_cast<std::size_t>(stream.gcount()));
    if (contents.size() > maximumFileLength) return std::nullopt;
  }
  return contents;
}

// Whether the lifeline (standard input) has ended, waiting at most `timeout` for anything on it
// or on `other`; `otherReady` tells whether `other` has something to read.
bool lifelineEnded(std::chrono::milliseconds timeout, int other = -1, bool* otherReady = nullptr) {
  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {other, POLLIN, 0}};
  const int ready = ::poll(watched, other >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  if (otherReady != nullptr) *otherReady = ready > 0 && watched[1].revents != 0;
  if (ready <= 0 || watched[0].revents == 0) return false;
  char buffer[256];
  const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
  return count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN);
}

// Once the app has gone, this copy's bundle goes too, and the last child to go takes the
// scenario's folder with it: an app that ended normally has removed them already, but one that
// crashed or was killed could not.
void removeOwnBundle() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error || executable.parent_path().filename() != "MacOS") return;
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  if (bundle.extension() != ".app") return;
  fs::remove_all(bundle, error);
  ::rmdir(bundle.parent_path().c_str());
}

int application() {
  while (!lifelineEnded(std::chrono::milliseconds(-1))) {
  }
  removeOwnBundle();
  return 0;
}

struct Tab {
  std::int64_t id = 0;
  std::string title;
  double gain = 1;
};

class Browser {
 public:
  explicit Browser(const Json& settings)
      : name_(settings.at("name").get<std::string>()),
        manifest_(settings.at("manifest").get<std::string>()),
        bridge_(settings.at("bridge").get<std::string>()) {
    Json tabs = Json::array();
    for (const auto& tab : settings.at("tabs")) {
      Json reported{{"id", tab.at("id")},
                    {"windowId", tab.at("windowId")},
                    {"title", tab.at("title")},
                    {"audible", tab.at("audible")}};
      if (tab.contains("favicon")) {
        const auto path = tab.at("favicon").get<std::string>();
        if (const auto png = readSmallFile(path)) {
          reported["favicon"] = "data:image/png;base64," + velloran::encodeBase64(*png);
        } else {
          log("can't read the favicon " + path);
        }
      }
      tabs.push_back(std::move(reported));
      tabs_.push_back({tab.at("id").get<std::int64_t>(), tab.at("title").get<std::string>()});
    }
    tabsMessage_ = Json{{"type", "tabs"}, {"tabs", std::move(tabs)}}.dump();
  }

  int run() {
    auto retryDelay = firstRetryDelay;
    for (;;) {
      const auto host = waitForManifest();
      if (!host || !waitForApp()) return 0;
      if (connect(*host)) retryDelay = firstRetryDelay;
      if (!serve()) return 0;
      log("the extension connects again in " + std::to_string(retryDelay.count()) + " s");
      if (lifelineEnded(retryDelay)) return 0;
      retryDelay = std::min(retryDelay * 2, longestRetryDelay);
    }
  }

 private:
  struct Host {
    std::string path;
    std::string origin;
  };

  void log(const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), message.c_str());
    std::fflush(stderr);
  }

  // The manifest as the browser reads it: "stdio", an absolute path, and the extension among the
  // allowed origins. None when the lifeline ends first; stays waiting, quietly, once the
  // patience has run out, since a browser without the host is still a browser.
  std::optional<Host> waitForManifest() {
    const auto giveUp = Clock::now() + manifestPatience;
    std::string lastProblem;
    for (;;) {
      const auto problem = readManifest();
      if (std::holds_alternative<Host>(problem)) return std::get<Host>(problem);
      const auto& text = std::get<std::string>(problem);
      if (!text.empty() && text != lastProblem) log(text);
      lastProblem = text;
      if (Clock::now() > giveUp) {
        log("no usable host manifest at " + manifest_ + "; the extension stays disconnected");
        while (!lifelineEnded(std::chrono::milliseconds(-1))) {
        }
        return std::nullopt;
      }
      if (lifelineEnded(manifestPollInterval)) return std::nullopt;
    }
  }

  // Waits until something listens at the app's bridge socket, saying so once; false when the
  // lifeline ends first. The kernel's table of Unix-domain sockets tells without connecting, so the
  // app sees no visitor that it would have to check and turn away.
  bool waitForApp() const {
    if (velloran::fileaccess::socketListensAt(bridge_)) return true;
    log("the extension waits for the app to listen at " + bridge_);
    do {
      if (lifelineEnded(manifestPollInterval)) return false;
    } while (!velloran::fileaccess::socketListensAt(bridge_));
    return true;
  }

  // The host, or why there is none ("" while there is no file yet).
  std::variant<Host, std::string> readManifest() const {
    if (::access(manifest_.c_str(), F_OK) != 0) return std::string();
    const auto text = readSmallFile(manifest_);
    if (!text) return "can't read the host manifest " + manifest_;
    try {
      const Json manifest = Json::parse(*text);
      const auto stem = manifest_.substr(manifest_.find_last_of('/') + 1);
      if (manifest.at("name").get<std::string>() + ".json" != stem ||
          manifest.at("type").get<std::string>() != "stdio") {
        return "the host manifest " + manifest_ + " names another host or type";
      }
      Host host{manifest.at("path").get<std::string>(), ""};
      if (host.path.empty() || host.path.front() != '/') {
        return "the host manifest " + manifest_ + " has no absolute path";
      }
      const auto& origins = manifest.at("allowed_origins");
      if (!origins.is_array() || origins.empty()) {
        return "the host manifest " + manifest_ + " allows no extension";
      }
      host.origin = origins.at(0).get<std::string>();
      return host;
    } catch (const Json::exception& error) {
      return "the host manifest " + manifest_ + " can't be read: " + error.what();
    }
  }

  bool connect(const Host& host) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The host starts as a browser starts it: with SIGPIPE's default action.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::string path = host.path;
    std::string origin = host.origin;
    char* argv[] = {path.data(), origin.data(), nullptr};
    const int error = ::posix_spawn(&hostPID_, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0) {
      log("can't start the host " + path + ": " + std::strerror(error));
      ::close(input[1]);
      ::close(output[0]);
      hostPID_ = -1;
      return false;
    }
    toHost_ = input[1];
    fromHost_ = output[0];
    received_.clear();
    for (auto& tab : tabs_) tab.gain = 1;
    send(Json{{"type", "hello"}, {"protocol", 1}}.dump());
    send(tabsMessage_);
    return true;
  }

  void send(const std::string& message) {
    const auto length = static_cast<std::uint32_t>(message.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    // A host that is gone shows as the end of its output.
    const std::string bytes = frame + message;
    velloran::fileaccess::writeAll(toHost_, bytes.data(), bytes.size());
  }

  // Relays until the host ends (true) or the lifeline does (false).
  bool serve() {
    if (hostPID_ < 0) return !lifelineEnded(0ms);
    for (;;) {
      bool hostSpoke = false;
      if (lifelineEnded(std::chrono::milliseconds(-1), fromHost_, &hostSpoke)) {
        stopHost();
        return false;
      }
      if (!hostSpoke) continue;
      char buffer[4096];
      const ssize_t count = ::read(fromHost_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        stopHost();
        return true;
      }
      received_.append(buffer, static_cast<std::size_t>(count));
      if (!takeMessages()) {
        stopHost();
        return true;
      }
    }
  }

  bool takeMessages() {
    while (received_.size() >= sizeof(std::uint32_t)) {
      std::uint32_t length = 0;
      std::memcpy(&length, received_.data(), sizeof length);
      if (length > maximumMessageLength) {
        log("the host sent a message of " + std::to_string(length) +
            " bytes, more than the browser takes; disconnecting");
        return false;
      }
      if (received_.size() - sizeof length < length) return true;
      const std::string message = received_.substr(sizeof length, length);
      received_.erase(0, sizeof length + length);
      handle(message);
    }
    return true;
  }

  void handle(const std::string& message) {
    try {
      const Json json = Json::parse(message);
      if (json.at("type").get<std::string>() != "gains") return;
      std::map<std::int64_t, double> gains;
      for (const auto& entry : json.at("gains")) {
        gains[entry.at("tab").get<std::int64_t>()] = entry.at("gain").get<double>();
      }
      for (auto& tab : tabs_) {
        const auto found = gains.find(tab.id);
        const double gain = found == gains.end() ? 1.0 : found->second;
        if (gain == tab.gain) continue;
        tab.gain = gain;
        log("tab \"" + tab.title + "\" plays at " + std::to_string(std::lround(gain * 100)) + " %");
      }
    } catch (const Json::exception& error) {
      log(std::string("can't read a message of the host: ") + error.what());
    }
  }

  void stopHost() {
    ::close(toHost_);
    ::close(fromHost_);
    toHost_ = fromHost_ = -1;
    int status = 0;
    const auto giveUp = Clock::now() + hostPatience;
    pid_t ended = 0;
    while ((ended = ::waitpid(hostPID_, &status, WNOHANG)) == 0 && Clock::now() < giveUp) {
      std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
      ::kill(hostPID_, SIGKILL);
      ::waitpid(hostPID_, &status, 0);
    }
    if (ended > 0) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      log("the host ended with status " + std::to_string(code));
    }
    hostPID_ = -1;
  }

  std::string name_;
  std::string manifest_;
  std::string bridge_;
  std::vector<Tab> tabs_;
  std::string tabsMessage_;
  pid_t hostPID_ = -1;
  int toHost_ = -1;
  int fromHost_ = -1;
  std::string received_;
};

int browser(const char* settingsPath) {
  const auto text = readSmallFile(settingsPath);
  if (!text) {
    std::fprintf(stderr, "Can't read the browser settings %s\n", settingsPath);
    return 1;
  }
  // Read once; the scenario's folder should hold nothing but bundles when the children go.
  ::unlink(settingsPath);
  try {
    const int status = Browser(Json::parse(*text)).run();
    removeOwnBundle();
    return status;
  } catch (const Json::exception& error) {
    std::fprintf(stderr, "Can't read the browser settings %s: %s\n", settingsPath, error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A host that went away shows as the end of its output, and a standard error whose reader has
  // gone as a lost line, not as a signal. Every write here checks its result.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "app" && argc == 2) return application();
  if (mode == "browser" && argc == 3) return browser(argv[2]);
  std::fprintf(stderr, "usage: %s app | browser <settings.json>\n", argv[0]);
  return 2;
}
