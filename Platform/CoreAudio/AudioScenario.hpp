#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreAudio/AudioTypes.hpp"

namespace velloran {

// A scenario file that can't be loaded: the message names the file and the problem.
class AudioScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A setting of the emulated audio system for demonstrations and end-to-end tests, read from a
// JSON file: output devices, the capture permission, applications and optionally a browser.
//
// Each application runs as a real child process, started from a bundle of its own in a temporary
// folder, so that it is found through its executable like any installed application; the
// emulated system lists it as a process with its signal. The browser is a child of the same kind
// that also plays the browser's side of the native-messaging host towards the app. Children end
// with this process however it ends: each holds the read end of a pipe whose write end only this
// process has. A child that ends by itself leaves the emulated system.
//
// While a scenario is loaded, the I/O thread plays 480 frames every 10 ms, and meters log to
// standard error, about once a second and only when it changed, what the default output device
// plays of each application.
//
// When the environment variable "VELLORAN_AUDIO_SCENARIO" names a file, the first use of the
// emulated audio system in the process loads it, and logs why when it can't. The other calls are
// for tests.
class AudioScenario {
 public:
  AudioScenario() = delete;

  static constexpr std::string_view environmentVariable = "VELLORAN_AUDIO_SCENARIO";

  struct Application {
    std::string name;
    std::string bundleID;
    std::int32_t pid = 0;
    AudioObjectID process = audioObjectUnknown;
    bool isBrowser = false;

    friend bool operator==(const Application&, const Application&) = default;
  };

  // Replaces whatever the emulated system holds with the scenario (after unloading one that is
  // loaded). Throws AudioScenarioError, and then nothing of the scenario is left behind.
  static void load(const std::filesystem::path& file);
  // Ends the children, removes their bundles and leaves a pristine emulated system. Nothing
  // happens when no scenario is loaded. When the process exits normally, the children end and
  // their bundles go too, but the system is left as it is.
  static void unload();

  // The applications of the loaded scenario whose processes still run, in the file's order, the
  // browser last.
  static std::vector<Application> applications();
  // The peak level (linear) at which the default output device played the application over the
  // last metering period; none when no such application runs or no period has ended yet.
  static std::optional<float> heardLevel(std::string_view name);
};

}  // namespace velloran
