#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Task.hpp"
#include "Domain/AppID.hpp"
#include "Domain/AudioApp.hpp"
#include "Domain/BrowserTab.hpp"
#include "Domain/BrowserTabList.hpp"
#include "Domain/UpdateCheck.hpp"
#include "Domain/Volume.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

class UserDefaults;

// The records through which the view models reach every outside effect. Each is a plain value of
// operations, stream makers and a few plain values; every member can be replaced on its own, so a
// test or a preview swaps exactly the part it cares about:
//
//   auto store = VolumeStoreClient::live();
//   store.save = [](const auto&) {};   // load stays live
//
// Conventions shared by all of them:
// - An asynchronous operation returns a lazy task that the caller co_awaits; it starts on the
//   caller's executor and the caller resumes there. Its arguments are taken by value so that they
//   live in the task's frame. An implementation that is itself a coroutine lambda must not rely on
//   its captures (the record may be copied or replaced while the task runs): have the lambda call a
//   coroutine function with what it needs as arguments.
// - A stream maker returns a new, independent stream on every call.
// - No operation reports an error.
// - Every operation and stream maker may be shared between threads.
// - `unimplemented()` gives a record whose operations and stream makers stop the program with
//   "<Record>.<member> is not implemented" when called; building or copying it stops nothing.

// The per-application volume and the audio-capture permission flag.
struct AppVolumeClient {
  // Applies one application's volume.
  std::function<Task<void>(AppID, Volume)> setVolume;
  // True while audio capture seems denied.
  std::function<AsyncStream<bool>()> permissionDenied;

  static AppVolumeClient unimplemented();
};

// The applications that own audio processes.
struct AudioProcessClient {
  // Each element is a whole snapshot of the applications that own audio processes.
  std::function<AsyncStream<std::vector<AudioApp>>()> apps;

  static AudioProcessClient unimplemented();
};

// The tabs of the connected browsers and their volumes.
struct BrowserLinkClient {
  using Tabs = BrowserTabMap;
  using TabVolumes = std::unordered_map<std::int64_t, Volume>;

  // Each element is a whole snapshot of the connected browsers' tabs, by browser.
  std::function<AsyncStream<Tabs>()> tabs;
  // Takes all tab volumes of one browser, by the browser's own tab number.
  std::function<Task<void>(AppID, TabVolumes)> setTabVolumes;
  // The browsers that the extension can serve.
  std::unordered_set<AppID> extensionBrowsers;
  // The extension's store page.
  std::optional<URL> extensionPage = std::nullopt;

  // No extension browsers and no store page.
  static BrowserLinkClient unimplemented();
};

// The user's opt-in to crash reports.
struct CrashReportsClient {
  std::function<bool()> isEnabled;
  // Main thread only.
  std::function<void(bool)> setEnabled;

  static CrashReportsClient unimplemented();
};

// The app's login item.
struct LaunchAtLoginClient {
  std::function<bool()> isEnabled;
  // Any thread.
  std::function<void(bool)> setEnabled;

  static LaunchAtLoginClient unimplemented();
};

// Update checks.
struct UpdaterClient {
  // Whether update checks are offered at all.
  bool isAvailable = false;
  // The display version of a found update, or none.
  std::function<AsyncStream<std::optional<std::string>>()> foundUpdate;
  // The state of the last check.
  std::function<AsyncStream<UpdateCheck>()> lastCheck;
  // A check that the user asked for. Main thread only.
  std::function<void()> checkForUpdates;
  // A check in the background. Main thread only.
  std::function<void()> checkQuietly;

  // Available, so that the views show the update controls.
  static UpdaterClient unimplemented();
  // Updates turned off: not available; each stream holds its one value (no version, or
  // `UpdateCheck::none()`) and is never finished, so its consumer receives that value and then
  // waits until its own task is cancelled; the checks do nothing.
  static UpdaterClient unavailable();
};

// The per-application volumes remembered across launches.
struct VolumeStoreClient {
  using Volumes = std::unordered_map<AppID, Volume>;

  std::function<Volumes()> load;
  // Replaces the whole stored table.
  std::function<void(const Volumes&)> save;

  static VolumeStoreClient unimplemented();

  // The live values; see Domain/VolumeStore.hpp.
  static const VolumeStoreClient& live();
  static VolumeStoreClient userDefaults(std::optional<std::string> suiteName);
  static std::shared_ptr<UserDefaults> defaults(std::optional<std::string> suiteName);
};

}  // namespace velloran
