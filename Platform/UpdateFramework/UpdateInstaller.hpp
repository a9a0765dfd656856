#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Security/PublicKey.hpp"
#include "Platform/Security/SigningInformation.hpp"
#include "Platform/UpdateFramework/Fetch.hpp"
#include "Platform/UpdateFramework/UpdateError.hpp"
#include "Platform/UpdateFramework/UpdateItem.hpp"

namespace velloran {

struct UpdateInstallRequest {
  UpdateItem item;
  // The installed app bundle ("X.app") that the update replaces.
  std::filesystem::path bundlePath;
  // The key the archive must be signed with.
  PublicKey publicKey;
  // Who must have signed the new app's executable, with what identifier: the running app's own.
  SigningInformation requiredSignature;
  // The running app's build; the new app must be newer.
  std::string runningBuild;
  FetchLimits limits;
  // Told how many bytes of the archive have arrived, on the installing thread, as they arrive.
  std::function<void(std::uint64_t received)> progress = {};
};

// A new app put in place of the installed one, whose previous bundle is kept aside until the new
// app has started. Dropped undecided, it puts the previous bundle back.
class InstalledUpdate {
 public:
  InstalledUpdate(InstalledUpdate&&) noexcept;
  InstalledUpdate& operator=(InstalledUpdate&&) = delete;
  ~InstalledUpdate();

  // The new app's executable, to relaunch.
  const std::filesystem::path& executable() const;
  // The new app has started: the previous bundle is removed.
  void keep();
  // The new app could not start: the previous bundle goes back in place and the new one is
  // removed. An error when it could not be put back; it then stays where it was kept.
  std::optional<UpdateError> revert();

 private:
  friend class UpdateInstaller;
  struct State;
  InstalledUpdate(std::filesystem::path executable, std::unique_ptr<State> state);
  std::filesystem::path executable_;
  // None once kept or reverted.
  std::unique_ptr<State> state_;
};

// Downloads, checks and installs one update. In this order, each step only when the one before it
// passed, so nothing downloaded runs or replaces anything before every check has passed:
//
// 1. Download the enclosure into a private folder (mode 0700) next to the installed bundle,
//    refusing any size other than the announced one and giving up after
//    `FetchLimits::downloadTimeout` of its length.
// 2. Check the archive's Ed25519 signature against the app's update key.
// 3. Unpack it (libarchive) into that folder: regular files, folders and symbolic links only,
//    nothing outside the folder, no set-id bits, bounded in size. Every link is then followed from
//    its own folder, through the links on its way, and must end inside the app's bundle.
// 4. Find the one app bundle in it and check that it is the same app ("CFBundleIdentifier"), that
//    its build is newer than the running one, and that every program in it (each entry of
//    "Contents/MacOS" and "Contents/Helpers") is a regular, executable file carrying a valid code
//    signature of the running app's team, under the identifier that program has in the installed
//    app (the main executable's is the running app's own). A program the installed app does not
//    have is refused.
// 5. Swap it with the installed bundle in one atomic rename, falling back to two renames where
//    the file system can't swap; on any failure the old bundle goes back in place.
//
// The private folder holds a marker, locked while the folder is in use, by which
// `removeStaleWorkFolders` knows folders that an interrupted install left. It is removed when the
// install fails, and with the previous bundle once the update is kept or reverted, read-only
// folders in it included. Blocks its thread; `stop` cancels the download, the unpacking (between
// entries and within each) and any later step before the swap.
class UpdateInstaller {
 public:
  UpdateInstaller() = delete;

  static constexpr std::uint64_t maxArchiveSize = std::uint64_t{1} << 30;
  static constexpr std::uint64_t maxUnpackedSize = std::uint64_t{4} << 30;
  static constexpr std::uint64_t maxEntries = 100000;
  // The marker file inside a work folder.
  static constexpr std::string_view workFolderMarker = ".velloran-update-work-folder";

  // The new app in place; or why nothing was installed.
  static std::variant<InstalledUpdate, UpdateError> install(const UpdateInstallRequest& request,
                                                            std::stop_token stop);

  // Removes the work folders beside `bundlePath` that installs of it made and left behind: only
  // folders of this process's user, named as the installer names them, holding its marker, and
  // not in use by a running install. Each is removed through the descriptor it was checked by, so
  // a folder renamed in its place meanwhile is left alone. Returns how many it removed.
  static std::size_t removeStaleWorkFolders(const std::filesystem::path& bundlePath);
};

}  // namespace velloran
