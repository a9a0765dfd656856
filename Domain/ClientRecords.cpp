/*
 * Builds the records that client factories return. Each `unimplemented()` fills every operation
 * and stream maker with a lambda that calls fatalError with the record and member name.
 * `UpdaterClient::unavailable()` instead gives streams that yield one fixed value and checks that
 * do nothing. Each factory returns a fresh aggregate through designated initializers, which must
 * list the members in declaration order. Because fatalError is noreturn, lambdas with a non-void
 * return type need no return statement.
 */
#include "Domain/ClientRecords.hpp"

#include "Domain/FatalError.hpp"

namespace velloran {

AppVolumeClient AppVolumeClient::unimplemented() {
  return {
      .setVolume = [](AppID, Volume) -> Task<void> {
        // This lambda contains no co_await or co_return, so it is an ordinary function rather than
        // a coroutine: the program stops as soon as setVolume is called, before any task exists to
        // await.
        fatalError("AppVolumeClient.setVolume is not implemented");
      },
      .permissionDenied = []() -> AsyncStream<bool> {
        fatalError("AppVolumeClient.permissionDenied is not implemented");
      },
  };
}

AudioProcessClient AudioProcessClient::unimplemented() {
  return {
      .apps = []() -> AsyncStream<std::vector<AudioApp>> {
        fatalError("AudioProcessClient.apps is not implemented");
      },
  };
}

// The two plain-value members are data, not operations, so reading them never stops the program;
// only calling tabs or setTabVolumes does.
BrowserLinkClient BrowserLinkClient::unimplemented() {
  return {
      .tabs = []() -> AsyncStream<Tabs> {
        fatalError("BrowserLinkClient.tabs is not implemented");
      },
      .setTabVolumes = [](AppID, TabVolumes) -> Task<void> {
        fatalError("BrowserLinkClient.setTabVolumes is not implemented");
      },
      .extensionBrowsers = {},
      .extensionPage = std::nullopt,
  };
}

CrashReportsClient CrashReportsClient::unimplemented() {
  return {
      .isEnabled = []() -> bool { fatalError("CrashReportsClient.isEnabled is not implemented"); },
      .setEnabled = [](bool) { fatalError("CrashReportsClient.setEnabled is not implemented"); },
  };
}

LaunchAtLoginClient LaunchAtLoginClient::unimplemented() {
  return {
      .isEnabled = []() -> bool { fatalError("LaunchAtLoginClient.isEnabled is not implemented"); },
      .setEnabled = [](bool) { fatalError("LaunchAtLoginClient.setEnabled is not implemented"); },
  };
}

UpdaterClient UpdaterClient::unimplemented() {
  return {
      .isAvailable = true,
      .foundUpdate = []() -> AsyncStream<std::optional<std::string>> {
        fatalError("UpdaterClient.foundUpdate is not implemented");
      },
      .lastCheck = []() -> AsyncStream<UpdateCheck> {
        fatalError("UpdaterClient.lastCheck is not implemented");
      },
      .checkForUpdates = [] { fatalError("UpdaterClient.checkForUpdates is not implemented"); },
      .checkQuietly = [] { fatalError("UpdaterClient.checkQuietly is not implemented"); },
  };
}

UpdaterClient UpdaterClient::unavailable() {
  // Nobody keeps the producer ends, so the streams are never finished: their consumers wait after
  // the one value until their own tasks are cancelled, as they would on a live updater.
  return {
      .isAvailable = false,
      .foundUpdate =
          [] {
            // Each call builds a new stream whose build closure yields nullopt once into an
            // unbounded buffer, so the value is kept until a consumer that starts late asks for
            // it.
            return AsyncStream<std::optional<std::string>>(
                BufferingPolicy::unbounded(),
                [](auto continuation) { continuation.yield(std::nullopt); });
          },
      .lastCheck =
          [] {
            // Same pattern as foundUpdate, with UpdateCheck::none() as the single value.
            return AsyncStream<UpdateCheck>(BufferingPolicy::unbounded(), [](auto continuation) {
              continuation.yield(UpdateCheck::none());
            });
          },
      .checkForUpdates = [] {},
      .checkQuietly = [] {},
  };
}

VolumeStoreClient VolumeStoreClient::unimplemented() {
  return {
      .load = []() -> Volumes { fatalError("VolumeStoreClient.load is not implemented"); },
      .save = [](const Volumes&) { fatalError("VolumeStoreClient.save is not implemented"); },
  };
}

}  // namespace velloran
