#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Domain/AppID.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

// One supported Chromium-based browser.
struct ChromiumBrowser {
  // The display name, used in log texts.
  std::string name;
  // The browser application's bundle identifier: its AppID wherever the system needs the browser
  // as an application.
  std::string bundleID;
  // The browser's user-data folder, relative to the user's Application Support folder; it may
  // have two components ("Google/Chrome").
  std::string userDataFolder;

  AppID appID() const { return AppID(bundleID); }

  friend bool operator==(const ChromiumBrowser&, const ChromiumBrowser&) = default;

  // Every supported browser, in the order the installer works through them.
  static const std::vector<ChromiumBrowser>& all();
};

// The browser extension that talks to the host.
struct ExtensionIdentity {
  ExtensionIdentity() = delete;

  // The extension's identifier in the browsers: 32 letters from a to p.
  static constexpr std::string_view id = "gkdnefaoblpmhcijkoapgnbdmelfhcji";
  // The host of the browser vendor's extension store, where the extension has one page for every
  // supported browser.
  static constexpr std::string_view storeHost = "chromewebstore.google.com";
  // https://<storeHost>/detail/<id>
  static const URL& storePage();
};

// Writes the native-messaging host manifest that lets a browser start the host program for the
// extension. Keeps no state; every launch rewrites the manifest of every installed browser, so a
// moved app repairs its manifests at the next launch. Nothing is ever deleted.
class HostManifestInstaller {
 public:
  HostManifestInstaller() = delete;

  // The host's name, and the manifest file's base name.
  static constexpr std::string_view hostName = "app.corbelwick.velloran";

  struct Manifest {
    std::string name;
    std::string description;
    // The host executable's plain file-system path.
    std::string path;
    std::string type;
    std::vector<std::string> allowedOrigins;

    friend bool operator==(const Manifest&, const Manifest&) = default;
  };

  // The manifest for the host executable at `host`, pretty-printed JSON with sorted keys and
  // plain slashes. Throws MessageCodingError when the path can't be written as JSON (it isn't
  // UTF-8).
  static std::vector<std::uint8_t> manifestData(const URL& host);

  // Writes the manifest into every given browser whose user-data folder exists below
  // `supportDirectory`; returns those it was written for, in the given order. Never fails as a
  // whole: an encoding failure writes nothing and a failure for one browser doesn't stop the
  // others; both are logged.
  static std::vector<ChromiumBrowser> install(const URL& host,
                                              const std::vector<ChromiumBrowser>& browsers,
                                              const URL& supportDirectory);

  // Writes the encoded manifest into one browser's "NativeMessagingHosts" folder, atomically
  // replacing any earlier file. False when the browser isn't installed for this user (its
  // user-data folder doesn't exist; not logged) or when writing failed (logged).
  static bool install(const ChromiumBrowser& browser, const URL& supportDirectory,
                      const std::vector<std::uint8_t>& manifest);
};

}  // namespace velloran
