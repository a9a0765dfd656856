#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velloran {

// The archive that carries one release.
struct UpdateEnclosure {
  // Where to download it (https; http addresses serve tests and local feeds).
  std::string url;
  // Its exact size in bytes.
  std::uint64_t length = 0;
  // The Ed25519 signature of its bytes, in base64.
  std::string signature;

  friend bool operator==(const UpdateEnclosure&, const UpdateEnclosure&) = default;
};

// One release as the feed describes it.
struct UpdateItem {
  std::string title;
  // The release's build number ("CFBundleVersion" of its bundle), compared to decide what is newer.
  std::string version;
  // The version people see ("CFBundleShortVersionString"); the build number when the feed gives
  // none.
  std::string displayVersion;
  // The oldest system release the update runs on, when it names one.
  std::optional<std::string> minimumSystemVersion;
  // Release notes as plain text, or a link to them.
  std::optional<std::string> releaseNotes;
  std::optional<std::string> releaseNotesURL;
  UpdateEnclosure enclosure;

  friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// The kind of check that an update cycle runs.
enum class UpdateCheckKind : int {
  // Asked for by the user: the framework shows what it finds.
  updates = 0,
  // Run by the framework's schedule.
  updatesInBackground = 1,
  // Information only: the result goes to the updater's delegate and nothing is shown.
  updateInformation = 2,
};

}  // namespace velloran
