#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/URL.hpp"
#include "SystemAudio/AppResolverIdentity.hpp"

// Real processes started from application bundles laid out in a temporary folder, for the tests of
// application attribution. Every program is a copy of the process stub (VELLORAN_PROCESS_STUB).
namespace velloran::apptest {

namespace fs = std::filesystem;

// A child process running `executable` with a pipe as its standard input. It is killed and reaped
// when this object ends; closing the pipe also ends it should the test process die first.
class ChildProcess {
 public:
  explicit ChildProcess(const fs::path& executable) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    const std::string path = executable.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t child = -1;
    // posix_spawn returns only once the child has replaced its image (or failed to), so the
    // kernel already reports the new executable for the returned process id.
    const int spawned = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (spawned != 0) {
      ::close(ends[1]);
      return;
    }
    pid_ = child;
    input_ = ends[1];
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool isRunning() const { return pid_ > 0; }
  std::int32_t pid() const { return pid_; }

  // Kills and reaps the child; afterwards its id names no process (until the system reuses it).
  void stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

inline void writeFile(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// An information dictionary naming the executable, with a bundle identifier when one is given.
inline std::string infoPlist(const std::string& executable,
                             const std::optional<std::string>& identifier) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleExecutable</key><string>" +
      executable + "</string>\n";
  if (identifier) plist += "  <key>CFBundleIdentifier</key><string>" + *identifier + "</string>\n";
  return plist + "</dict>\n</plist>\n";
}

// Applications laid out under a fresh temporary folder, one process started from each:
//
//   Applications/Player.app                      identifier "com.example.player"
//   Applications/My Tool.app                     no identifier, a space in its name
//   Applications/Browser.app                     identifier "com.example.browser", with a nested
//     Contents/Frameworks/Engine.framework/Helpers/Browser Helper.app (its own identifier)
//   Applications/Suite.app                       with Contents/Applications/Tool.app, an
//                                                application of its own
//   Applications/Broken.app                      no Info.plist
//   Applications/Bad<FF>.app                     a name that is not valid UTF-8
//   bin/audio-helper                             outside any bundle
class AppResolverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velloran-resolver-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The kernel reports executables by their real path, so the expectations use it too.
    root_ = fs::canonical(pattern);
    const fs::path apps = root_ / "Applications";

    playerBundle = apps / "Player.app";
    start(player, app(playerBundle, "Player", "com.example.player"));
    toolBundle = apps / "My Tool.app";
    start(tool, app(toolBundle, "My Tool", std::nullopt));
    browserBundle = apps / "Browser.app";
    app(browserBundle, "Browser", "com.example.browser");
    start(browserHelper,
          app(browserBundle / "Contents/Frameworks/Engine.framework/Helpers" / "Browser Helper.app",
              "Browser Helper", "com.example.browser.helper"));
    suiteBundle = apps / "Suite.app";
    app(suiteBundle, "Suite", "com.example.suite");
    suiteToolBundle = suiteBundle / "Contents/Applications/Tool.app";
    start(suiteTool, app(suiteToolBundle, "Tool", "com.example.suite.tool"));
    start(broken, copyStub(apps / "Broken.app/Contents/MacOS/Broken"));
    start(badName, app(apps / "Bad\xFF.app", "Bad", "com.example.bad"));
    start(helper, copyStub(root_ / "bin/audio-helper"));
  }

  void TearDown() override {
    for (auto* child : {&player, &tool, &browserHelper, &suiteTool, &broken, &badName, &helper}) {
      child->reset();
    }
    std::error_code error;
    if (!root_.empty()) fs::remove_all(root_, error);
  }

  // The identity expected for the application bundle at `bundle`.
  static AppResolver::Identity identity(const std::string& id, const std::string& name,
                                        const fs::path& bundle) {
    return {AppID(id), name, URL::fileURL(bundle.string(), true)};
  }

  // A process that ran and has been reaped: its id names no process now.
  static std::int32_t deadPID() {
    ChildProcess child(VELLORAN_PROCESS_STUB);
    EXPECT_TRUE(child.isRunning());
    const std::int32_t pid = child.pid();
    child.stop();
    return pid;
  }

  fs::path playerBundle, toolBundle, browserBundle, suiteBundle, suiteToolBundle;
  std::optional<ChildProcess> player, tool, browserHelper, suiteTool, broken, badName, helper;

 private:
  static fs::path copyStub(const fs::path& destination) {
    fs::create_directories(destination.parent_path());
    fs::copy_file(VELLORAN_PROCESS_STUB, destination);
    fs::permissions(destination, fs::perms::owner_all);
    return destination;
  }

  // An application bundle with its Info.plist and its executable; returns the executable.
  static fs::path app(const fs::path& bundle, const std::string& executable,
                      const std::optional<std::string>& identifier) {
    writeFile(bundle / "Contents/Info.plist", infoPlist(executable, identifier));
    return copyStub(bundle / "Contents/MacOS" / executable);
  }

  static void start(std::optional<ChildProcess>& child, const fs::path& executable) {
    child.emplace(executable);
    ASSERT_TRUE(child->isRunning()) << executable;
  }

  fs::path root_;
};

}  // namespace velloran::apptest
