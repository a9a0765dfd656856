#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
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
};

// Downloads, checks and installs one update. In this order, each step only when the one before it
// passed, so nothing downloaded runs or replaces anything before every check has passed:
//
// 1. Download the enclosure into a private folder (mode 0700) next to the installed bundle,
//    refusing any size other than the announced one.
// 2. Check the archive's Ed25519 signature against the app's update key.
// 3. Unpack it (libarchive) into that folder: regular files, folders and symbolic links that stay
//    inside the archive only, nothing outside the folder, no set-id bits, bounded in size.
// 4. Find the one app bundle in it and check that its executable carries a valid code signature
//    of the running app's team and identifier, that it is the same app ("CFBundleIdentifier") and
//    that its build is newer than the running one.
// 5. Swap it with the installed bundle in one atomic rename, falling back to two renames where
//    the file system can't swap; on any failure the old bundle goes back in place. The old bundle
//    is removed only once the new one is in place.
//
// The private folder is removed in every case. Blocks its thread; `stop` cancels the download.
class UpdateInstaller {
 public:
  UpdateInstaller() = delete;

  static constexpr std::uint64_t maxArchiveSize = std::uint64_t{1} << 30;
  static constexpr std::uint64_t maxUnpackedSize = std::uint64_t{4} << 30;
  static constexpr std::uint64_t maxEntries = 100000;

  // The new app's executable, to relaunch; or why nothing was installed.
  static std::variant<std::filesystem::path, UpdateError> install(
      const UpdateInstallRequest& request, std::stop_token stop);
};

}  // namespace velloran
