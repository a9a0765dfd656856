/*
 * Reads a scenario's JSON file and checks every member before anything is set up, turning it into
 * a ScenarioFile of devices, capture permission, applications and an optional browser. Reader
 * keeps the absolute file and its folder; each of its checks takes a value and its member path,
 * and on a bad value throws AudioScenarioError naming the file and that path, such as
 * "applications[2].signal.kind". ScenarioFile::read walks the top-level members in a fixed order:
 * devices, capturePermission, applications, browser. Unknown members are rejected at every level,
 * and files a scenario names are resolved against the scenario's own folder and limited in size.
 */
#include "Platform/CoreAudio/AudioScenarioFile.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/CoreAudio/AudioScenario.hpp"
#include "Platform/Foundation/FileAccess.hpp"

namespace velloran::coreaudio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Bounds on what a scenario may ask for, far beyond any demonstration.
constexpr std::uintmax_t maximumFileSize = 1 << 20;
// 1 MiB each.
constexpr std::uintmax_t maximumIconSize = 1 << 20;
// Tabs reach the app in one message, whose favicons it takes up to 64 KiB each.
constexpr std::uintmax_t maximumFaviconSize = 64 << 10;
// These counts bound the arrays through Reader::array.
constexpr std::size_t maximumApplications = 32;
constexpr std::size_t maximumDevices = 16;
constexpr std::size_t maximumTabs = 32;
constexpr std::size_t maximumNameLength = 128;
constexpr std::size_t maximumTitleLength = 1024;
constexpr std::uint32_t maximumChannels = 64;
// Half the emulated sample rate.
constexpr double highestFrequency = 24000;

// Reads one checked file; every problem is an AudioScenarioError naming the file and the member.
class Reader {
 public:
  // Read passes an absolute path, so folder_ is absolute too.
  explicit Reader(fs::path file) : file_(std::move(file)), folder_(file_.parent_path()) {}

  [[noreturn]] void fail(const std::string& problem) const {
    throw AudioScenarioError("The audio scenario " + file_.string() +
                             " can't be loaded: " + problem);
  }

  Json document() const {
    // Per the message below, a file over the limit comes back as notAFile.
    const auto contents = fileaccess::readFile(file_, maximumFileSize);
    switch (contents.status) {
      case fileaccess::FileContents::Status::read:
        break;
      case fileaccess::FileContents::Status::missing:
        // fail never returns, so no case falls through.
        fail("there is no such file");
      case fileaccess::FileContents::Status::notAFile:
        fail("it isn't a regular file of at most 1 MiB");
      case fileaccess::FileContents::Status::failed:
        fail("it can't be read");
    }
    try {
      // Parse errors are rewrapped, so callers see only AudioScenarioError.
      return Json::parse(contents.bytes.begin(), contents.bytes.end());
    } catch (const Json::exception& error) {
      fail("it isn't valid JSON (" + std::string(error.what()) + ")");
    }
  }

  // Checks that `value` is an object with no members but `known`.
  void object(const Json& value, const std::string& path,
              std::initializer_list<std::string_view> known) const {
    // Every key of the object must be in known; known members themselves are checked separately.
    if (!value.is_object()) fail(path + " should be an object");
    for (const auto& [key, member] : value.items()) {
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        fail(path + " has a member \"" + key + "\" that no scenario has");
      }
    }
  }

  static std::string member(const std::string& path, std::string_view key) {
    // "" and "devices" give "devices"; "browser" and "tabs" give "browser.tabs".
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  static const Json* optional(const Json& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    // Null when the key is absent; callers check the object first, so find is always called on an
    // object.
    return found == object.end() ? nullptr : &*found;
  }
  const Json& required(const Json& object, const std::string& path, std::string_view key) const {
    const Json* value = optional(object, key);
    if (value == nullptr) fail(member(path, key) + " is missing");
    return *value;
  }

  std::string string(const Json& value, const std::string& path) const {
    if (!value.is_string()) fail(path + " should be a string");
    return value.get<std::string>();
  }
  bool boolean(const Json& value, const std::string& path) const {
    if (!value.is_boolean()) fail(path + " should be true or false");
    return value.get<bool>();
  }
  double number(const Json& value, const std::string& path, double lowest, double highest) const {
    if (!value.is_number()) fail(path + " should be a number");
    const double number = value.get<double>();
    // Both bounds are inclusive: for a constant, -1 and 1 pass.
    if (!(number >= lowest && number <= highest)) {
      fail(path + " should lie between " + format(lowest) + " and " + format(highest));
    }
    return number;
  }
  const Json& array(const Json& value, const std::string& path, std::size_t most) const {
    if (!value.is_array()) fail(path + " should be an array");
    // An array with exactly `most` entries passes.
    if (value.size() > most) fail(path + " has more than " + std::to_string(most) + " entries");
    return value;
  }

  // A name that is also a file name: it becomes the bundle's folder and its executable.
  std::string name(const Json& value, const std::string& path) const {
    std::string text = string(value, path);
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
      // Bytes 0x00 to 0x1f and 0x7f; bytes above 0x7f, as in UTF-8 text, pass.
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // Without a "/", the name stays one path component; a leading "." also rules out "." and "..".
    if (text.empty() || text.size() > maximumNameLength || control || text.front() == '.' ||
        text.find('/') != std::string::npos) {
      fail(path + " should be a name of 1 to " + std::to_string(maximumNameLength) +
           " characters with no \"/\", no control character and no leading \".\"");
    }
    return text;
  }

  // As a bundle identifier is spelled: letters, digits, hyphens and periods.
  std::string bundleID(const Json& value, const std::string& path) const {
    std::string text = string(value, path);
    // ASCII only; an underscore or a space fails.
    const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.';
    });
    if (text.empty() || text.size() > maximumNameLength || !allowed) {
      fail(path + " should be a bundle identifier (letters, digits, \"-\" and \".\")");
    }
    return text;
  }

  // A relative path with plain components only.
  fs::path relativePath(const Json& value, const std::string& path) const {
    const fs::path relative = string(value, path);
    // "/icons/a.png" fails as absolute, "a/../b" and "./a" fail by their parts, and "icons/" fails
    // because its trailing separator yields an empty last part.
    const bool plain = !relative.empty() && relative.is_relative() &&
                       std::all_of(relative.begin(), relative.end(), [](const fs::path& part) {
                         return !part.empty() && part != "." && part != "..";
                       });
    if (!plain) fail(path + " should be a relative path without \".\" or \"..\"");
    return relative;
  }

  // A file beside the scenario (or below it) that exists and is small enough to copy.
  fs::path file(const Json& value, const std::string& path, std::uintmax_t limit) const {
    // Resolved against the scenario's folder, never the working directory.
    const fs::path resolved = folder_ / relativePath(value, path);
    std::error_code error;
    const auto status = fs::status(resolved, error);
    if (!fs::is_regular_file(status)) fail(path + ": there is no file at " + resolved.string());
    // A size that can't be read fails too; the message shows the limit in KiB, so 1 MiB reads as
    // 1024.
    if (fs::file_size(resolved, error) > limit || error) {
      fail(path + ": " + resolved.string() + " is larger than " + std::to_string(limit >> 10) +
           " KiB");
    }
    return resolved;
  }

  std::vector<std::uint32_t> channels(const Json& value, const std::string& path) const {
    std::vector<std::uint32_t> streams;
    // Each entry is one stream's channel count; at most 16 streams.
    const Json& list = array(value, path, maximumDevices);
    for (std::size_t index = 0; index < list.size(); ++index) {
      const std::string entry = path + "[" + std::to_string(index) + "]";
      // Only non-negative integers pass as unsigned, so 2.5 and -1 fail; the range check keeps the
      // conversion to 32 bits exact.
      if (!list[index].is_number_unsigned() || list[index].get<std::uint64_t>() == 0 ||
          list[index].get<std::uint64_t>() > maximumChannels) {
        fail(entry + " should be a channel count from 1 to " + std::to_string(maximumChannels));
      }
      streams.push_back(list[index].get<std::uint32_t>());
    }
    return streams;
  }

  AudioSignal signal(const Json& value, const std::string& path) const {
    object(value, path, {"kind", "amplitude", "frequency"});
    const std::string kind = string(required(value, path, "kind"), member(path, "kind"));
    if (kind != "silence" && kind != "constant" && kind != "tone") {
      fail(member(path, "kind") + " should be \"silence\", \"constant\" or \"tone\", not \"" +
           kind + "\"");
    }
    // Silence takes no other member, so a stray amplitude fails rather than being ignored.
    if (kind == "silence") {
      if (value.contains("amplitude") || value.contains("frequency")) {
        fail(path + " is silence, which has no amplitude and no frequency");
      }
      return AudioSignal::silence();
    }
    const auto amplitude = static_cast<float>(number(
        required(value, path, "amplitude"), member(path, "amplitude"), kind == "tone" ? 0 : -1, 1));
    if (kind == "constant") {
      if (value.contains("frequency")) fail(path + " is a constant, which has no frequency");
      return AudioSignal::constant(amplitude);
    }
    const double frequency =
        number(required(value, path, "frequency"), member(path, "frequency"), 0, highestFrequency);
    // The range admits 0, but a tone needs a frequency above it, so the frequencies accepted are
    // (0, 24000].
    if (frequency == 0) fail(member(path, "frequency") + " should be above 0");
    return AudioSignal::tone(amplitude, static_cast<float>(frequency));
  }

  // The members an application and the browser share.
  ScenarioApplication application(const Json& value, const std::string& path) const {
    // Members that are left out keep their defaults.
    ScenarioApplication application;
    application.name = name(required(value, path, "name"), member(path, "name"));
    application.bundleID =
        bundleID(required(value, path, "bundleIdentifier"), member(path, "bundleIdentifier"));
    if (const Json* icon = optional(value, "icon")) {
      application.icon = file(*icon, member(path, "icon"), maximumIconSize);
    }
    application.signal = signal(required(value, path, "signal"), member(path, "signal"));
    if (const Json* playing = optional(value, "playing")) {
      application.isPlaying = boolean(*playing, member(path, "playing"));
    }
    return application;
  }

  ScenarioBrowser browser(const Json& value, const std::string& path) const {
    // Lists the shared application members too, since application() reads them from the same
    // object.
    object(value, path,
           {"name", "bundleIdentifier", "icon", "signal", "playing", "userDataFolder",
            "nativeMessagingHost", "tabs"});
    // The browser's own members start empty and are filled below.
    ScenarioBrowser browser{application(value, path), {}, {}, {}};
    browser.userDataFolder =
        relativePath(required(value, path, "userDataFolder"), member(path, "userDataFolder"));
    browser.nativeMessagingHost =
        hostName(required(value, path, "nativeMessagingHost"), member(path, "nativeMessagingHost"));
    const std::string tabsPath = member(path, "tabs");
    const Json& tabs = array(required(value, path, "tabs"), tabsPath, maximumTabs);
    for (std::size_t index = 0; index < tabs.size(); ++index) {
      const std::string tabPath = tabsPath + "[" + std::to_string(index) + "]";
      const Json& tab = tabs[index];
      object(tab, tabPath, {"title", "audible", "favicon"});
      ScenarioTab scenarioTab;
      scenarioTab.title = string(required(tab, tabPath, "title"), member(tabPath, "title"));
      // Counted in bytes of UTF-8, not in characters.
      if (scenarioTab.title.size() > maximumTitleLength) {
        fail(member(tabPath, "title") + " is longer than " + std::to_string(maximumTitleLength) +
             " bytes");
      }
      if (const Json* audible = optional(tab, "audible")) {
        scenarioTab.isAudible = boolean(*audible, member(tabPath, "audible"));
      }
      if (const Json* favicon = optional(tab, "favicon")) {
        scenarioTab.favicon = file(*favicon, member(tabPath, "favicon"), maximumFaviconSize);
      }
      browser.tabs.push_back(std::move(scenarioTab));
    }
    return browser;
  }

  // A native-messaging host's name as browsers accept it: dot-separated words of lower-case
  // letters, digits and underscores.
  std::string hostName(const Json& value, const std::string& path) const {
    std::string text = string(value, path);
    // Rejects empty words: ".a", "a." and "a..b" all fail; "com.example.host" passes, and
    // "Com.example" fails on its upper case letter.
    bool valid = !text.empty() && text.size() <= maximumNameLength && text.front() != '.' &&
                 text.back() != '.' && text.find("..") == std::string::npos;
    for (const char c : text) {
      valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.');
    }
    if (!valid) fail(path + " should be a host name such as \"com.example.host\"");
    return text;
  }

 private:
  static std::string format(double value) {
    std::string text = std::to_string(value);
    // 24000 gives "24000.000000", then "24000.", then "24000"; 0 gives "0".
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
    return text;
  }

  fs::path file_;
  fs::path folder_;
};

}  // namespace

ScenarioFile ScenarioFile::read(const fs::path& file) {
  // Made absolute first, so messages name the full path and relative files resolve against a fixed
  // folder.
  const Reader reader(fs::absolute(file));
  const Json document = reader.document();
  // The whole document must be an object with only these members; each of them may be left out.
  reader.object(document, "The scenario",
                {"devices", "capturePermission", "applications", "browser"});
  ScenarioFile scenario;

  if (const Json* devices = Reader::optional(document, "devices")) {
    reader.array(*devices, "devices", maximumDevices);
    // Collects the uids seen so far, to reject a device whose uid another already has.
    std::set<std::string> uids;
    for (std::size_t index = 0; index < devices->size(); ++index) {
      const std::string path = "devices[" + std::to_string(index) + "]";
      const Json& value = (*devices)[index];
      reader.object(value, path, {"uid", "outputChannels", "inputChannels", "default"});
      ScenarioDevice device;
      device.uid = reader.string(reader.required(value, path, "uid"), path + ".uid");
      // insert reports false for a uid seen before.
      if (device.uid.empty() || !uids.insert(device.uid).second) {
        reader.fail(path + ".uid should be a text no other device has");
      }
      device.outputStreams =
          reader.channels(reader.required(value, path, "outputChannels"), path + ".outputChannels");
      if (const Json* inputs = Reader::optional(value, "inputChannels")) {
        device.inputStreams = reader.channels(*inputs, path + ".inputChannels");
      }
      if (const Json* isDefault = Reader::optional(value, "default")) {
        device.isDefault = reader.boolean(*isDefault, path + ".default");
      }
      // Output streams are checked only after reading "default", whatever the member order in the
      // file.
      if (device.isDefault && device.outputStreams.empty()) {
        reader.fail(path + " is the default output device but has no output stream");
      }
      scenario.devices.push_back(std::move(device));
    }
    const auto defaults =
        std::count_if(scenario.devices.begin(), scenario.devices.end(),
                      [](const ScenarioDevice& device) { return device.isDefault; });
    // No default is allowed; then the scenario sets none.
    if (defaults > 1) reader.fail("more than one device is the default output device");
  }

  if (const Json* permission = Reader::optional(document, "capturePermission")) {
    scenario.capturePermission = reader.boolean(*permission, "capturePermission");
  }

  std::set<std::string> names;
  // Shared by applications and the browser: every name becomes a bundle folder in the same
  // temporary folder.
  const auto unique = [&](const ScenarioApplication& application, const std::string& path) {
    if (!names.insert(application.name).second) {
      reader.fail(path + ".name \"" + application.name + "\" is already the name of another");
    }
  };
  if (const Json* applications = Reader::optional(document, "applications")) {
    reader.array(*applications, "applications", maximumApplications);
    for (std::size_t index = 0; index < applications->size(); ++index) {
      const std::string path = "applications[" + std::to_string(index) + "]";
      const Json& value = (*applications)[index];
      reader.object(value, path, {"name", "bundleIdentifier", "icon", "signal", "playing"});
      // Checked for uniqueness after reading, so the message can quote the name.
      scenario.applications.push_back(reader.application(value, path));
      unique(scenario.applications.back(), path);
    }
  }

  if (const Json* browser = Reader::optional(document, "browser")) {
    // Checked last, so a browser whose name an application already has fails with the path
    // "browser.name".
    scenario.browser = reader.browser(*browser, "browser");
    unique(scenario.browser->application, "browser");
  }
  return scenario;
}

}  // namespace velloran::coreaudio
