#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"

// What a scenario file describes, read and checked in full before anything is started.
namespace velloran::coreaudio {

struct ScenarioDevice {
  std::string uid;
  std::vector<std::uint32_t> outputStreams;
  std::vector<std::uint32_t> inputStreams;
  bool isDefault = false;
};

struct ScenarioApplication {
  // A plain file name: the bundle's folder is "<name>.app".
  std::string name;
  std::string bundleID;
  // The icon file, resolved against the scenario's folder; its file name is kept in the bundle.
  std::optional<std::filesystem::path> icon;
  AudioSignal signal;
  bool isPlaying = true;
};

struct ScenarioTab {
  std::string title;
  bool isAudible = false;
  // A PNG file, resolved against the scenario's folder.
  std::optional<std::filesystem::path> favicon;
};

struct ScenarioBrowser {
  ScenarioApplication application;
  // The browser's user-data folder inside the Application Support folder, relative to it.
  std::filesystem::path userDataFolder;
  // The native-messaging host its extension connects to.
  std::string nativeMessagingHost;
  std::vector<ScenarioTab> tabs;
};

struct ScenarioFile {
  std::vector<ScenarioDevice> devices;
  bool capturePermission = true;
  std::vector<ScenarioApplication> applications;
  std::optional<ScenarioBrowser> browser;

  // Reads and checks the file; throws AudioScenarioError naming the file and the problem.
  static ScenarioFile read(const std::filesystem::path& file);
};

}  // namespace velloran::coreaudio
