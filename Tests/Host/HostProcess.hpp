#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/FileAccess.hpp"
#include "Tests/Support/TestSupport.hpp"

// The host's outside world for tests and benchmarks: programs started with pipes, frames read off
// descriptors, and the app and browser bundles the host runs between.
namespace velloran::hosttest {

namespace fs = std::filesystem;
using testsupport::Environment;
using Bytes = std::vector<std::uint8_t>;

// Bounds every wait on a child or a descriptor; nothing depends on the time otherwise.
inline constexpr int patienceMilliseconds = 60'000;

inline Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Reads exactly `count` bytes, or none when the descriptor ends or stays silent.
inline std::optional<Bytes> readExactly(int descriptor, std::size_t count) {
  Bytes received(count);
  std::size_t done = 0;
  while (done < count) {
    pollfd ready{descriptor, POLLIN, 0};
    if (::poll(&ready, 1, patienceMilliseconds) != 1) return std::nullopt;
    const ssize_t read = ::read(descriptor, received.data() + done, count - done);
    if (read <= 0) return std::nullopt;
    done += static_cast<std::size_t>(read);
  }
  return received;
}

// Reads until the descriptor ends; none when it stays silent too long.
inline std::optional<Bytes> readToEnd(int descriptor) {
  Bytes received;
  std::uint8_t buffer[4096];
  for (;;) {
    pollfd ready{descriptor, POLLIN, 0};
    if (::poll(&ready, 1, patienceMilliseconds) != 1) return std::nullopt;
    const ssize_t read = ::read(descriptor, buffer, sizeof buffer);
    if (read < 0) return std::nullopt;
    if (read == 0) return received;
    received.insert(received.end(), buffer, buffer + read);
  }
}

inline std::optional<Bytes> readFrame(int descriptor) {
  const auto length = readExactly(descriptor, 4);
  if (!length) return std::nullopt;
  const std::uint32_t payload = (*length)[0] | (*length)[1] << 8 | (*length)[2] << 16 |
                                static_cast<std::uint32_t>((*length)[3]) << 24;
  return readExactly(descriptor, payload);
}

// Writes all of `data`; false when the descriptor fails first.
inline bool writeAll(int descriptor, const Bytes& data) {
  return fileaccess::writeAll(descriptor, data.data(), data.size());
}

// A program started with pipes on its standard input, output and error, less those of
// `closedDescriptors` (0, 1, 2), which it finds closed. `restrict`, when given, runs in the child
// just before the program starts.
class Process {
 public:
  Process(const fs::path& program, const std::vector<std::string>& arguments,
          const Environment& environment = {}, const std::vector<int>& closedDescriptors = {},
          const std::function<void()>& restrict = {}) {
    int input[2];
    int output[2];
    int errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
        ::pipe2(errors, O_CLOEXEC) != 0) {
      std::abort();
    }
    pid_ = testsupport::spawnProgram(program.string(), arguments, environment, [&] {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(errors[1], STDERR_FILENO);
      for (const int descriptor : closedDescriptors) ::close(descriptor);
      if (restrict) restrict();
    });
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    input_ = input[1];
    output_ = output[0];
    errors_ = errors[0];
  }
  ~Process() {
    closeInput();
    if (pid_ > 0 && !status_) finish();
    ::close(output_);
    closeErrors();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  int output() const { return output_; }
  int errorOutput() const { return errors_; }
  bool write(const Bytes& data) const { return writeAll(input_, data); }
  int input() const { return input_; }
  void closeInput() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  // Stops reading the program's error output: its next write there finds no reader.
  void closeErrors() {
    if (errors_ >= 0) ::close(std::exchange(errors_, -1));
  }
  // The processes the program started that still run (the host, when the program is the browser
  // stand-in).
  std::vector<pid_t> children() const {
    std::vector<pid_t> found;
    const auto path =
        "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    std::istringstream listed(testsupport::readFile(path));
    for (pid_t child = 0; listed >> child;) found.push_back(child);
    return found;
  }

  // Waits for the program to end and gives its exit status; its error output is then complete.
  int finish() {
    if (!status_) {
      if (errors_ >= 0) errorText_ = readToEnd(errors_).value_or(Bytes{});
      status_ = testsupport::waitForExit(pid_);
    }
    return *status_;
  }
  // The lines the program wrote to standard error (the host's log), once it has finished.
  std::string errors() const { return std::string(errorText_.begin(), errorText_.end()); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::optional<int> status_;
  Bytes errorText_;
};

// A copy of the app bundle of the build tree at `app`, and a browser application "SomeBrowser"
// with bundle identifier "com.example.SomeBrowser" around a copy of the browser stand-in; returns
// the stand-in's path in that bundle.
inline fs::path layOutBundles(const fs::path& appBundle, const fs::path& app,
                              const fs::path& standIn, const fs::path& folder) {
  fs::copy(appBundle, app, fs::copy_options::recursive);
  const auto browser = folder / "SomeBrowser.app/Contents/MacOS/SomeBrowser";
  fs::create_directories(browser.parent_path());
  fs::copy_file(standIn, browser);
  testsupport::writeFile(folder / "SomeBrowser.app/Contents/Info.plist",
                         R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.SomeBrowser</string>
<key>CFBundleExecutable</key><string>SomeBrowser</string>
</dict></plist>
)");
  return browser;
}

}  // namespace velloran::hosttest
