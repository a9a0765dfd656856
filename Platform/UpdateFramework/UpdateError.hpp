#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Foundation/PlistValue.hpp"

namespace velloran {

// The update framework's errors: a domain, a code, a sentence for people and facts under keys.
struct UpdateError {
  static constexpr std::string_view domainName = "app.corbelwick.velloran.UpdateFramework";
  // Under this user-information key, the no-update error carries a `NoUpdateFoundReason` number.
  static constexpr std::string_view noUpdateFoundReasonKey = "NoUpdateFoundReason";

  enum Code : std::int64_t {
    // The information dictionary lacks a usable feed address or public key, or the running app
    // can't vouch for its own identity.
    configuration = 1,
    // The feed could not be fetched.
    feedDownload = 2,
    // The feed is not a feed this framework understands.
    feedMalformed = 3,
    // The update's archive could not be downloaded, or its size is not the announced one.
    download = 4,
    // The archive is not signed with the app's update key.
    archiveSignature = 5,
    // The archive could not be unpacked, or holds no app bundle.
    unpack = 6,
    // The unpacked app is not signed by the running app's team as the running app.
    codeSignature = 7,
    // The new app could not be put in place of the old one.
    installation = 8,
    // The check found no update; the reason is under `noUpdateFoundReasonKey`.
    noUpdateFound = 1001,
  };

  std::string domain{domainName};
  std::int64_t code = 0;
  std::string description;
  PlistValue::Dictionary userInfo;

  static UpdateError make(Code code, std::string description, PlistValue::Dictionary info = {}) {
    return UpdateError{std::string(domainName), code, std::move(description), std::move(info)};
  }

  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// Why a check found no update.
enum class NoUpdateFoundReason : std::int64_t {
  // The feed lists no release at all.
  unknown = 0,
  // The running version is the newest one published.
  onLatestVersion = 1,
  // The running version is newer than the newest one published.
  onNewerThanLatestVersion = 2,
  // Newer releases exist, but each needs a newer system.
  systemIsTooOld = 3,
  // The newest release is one the user chose to skip (scheduled and information-only checks).
  skippedVersion = 4,
};

}  // namespace velloran
