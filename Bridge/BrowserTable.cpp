#include "Bridge/BrowserTable.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Bridge/BridgeLog.hpp"
#include "Bridge/MessageCodingError.hpp"
#include "Platform/Foundation/FileAccess.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view manifestsFolder = "NativeMessagingHosts";

// Creates `folder` and any missing parents with default attributes; an existing folder is fine.
void createFolders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::system_error(error, "Creating " + folder.string());
}

}  // namespace

const std::vector<ChromiumBrowser>& ChromiumBrowser::all() {
  static const std::vector<ChromiumBrowser> browsers{
      {"Google Chrome", "com.google.Chrome", "Google/Chrome"},
      {"Chromium", "org.chromium.Chromium", "Chromium"},
      {"Arc", "company.thebrowser.Browser", "Arc/User Data"},
      {"Dia", "company.thebrowser.dia", "Dia/User Data"},
      {"Brave", "com.brave.Browser", "BraveSoftware/Brave-Browser"},
      {"Microsoft Edge", "com.microsoft.edgemac", "Microsoft Edge"},
      {"Vivaldi", "com.vivaldi.Vivaldi", "Vivaldi"},
  };
  return browsers;
}

const URL& ExtensionIdentity::storePage() {
  static const URL page =
      *URL::parse("https://" + std::string(storeHost) + "/detail/" + std::string(id));
  return page;
}

std::vector<std::uint8_t> HostManifestInstaller::manifestData(const URL& host) {
  const Manifest manifest{
      .name = std::string(hostName),
      .description = "Velloran",
      .path = host.path(),
      .type = "stdio",
      .allowedOrigins = {"chrome-extension://" + std::string(ExtensionIdentity::id) + "/"},
  };
  // nlohmann::json keeps its keys sorted and never escapes "/".
  const nlohmann::json json{
      {"name", manifest.name},
      {"description", manifest.description},
      {"path", manifest.path},
      {"type", manifest.type},
      {"allowed_origins", manifest.allowedOrigins},
  };
  std::string text;
  try {
    text = json.dump(2);
  } catch (const nlohmann::json::exception& error) {
    // The only text that can't be written is a path that isn't UTF-8.
    throw MessageCodingError(MessageCodingError::Kind::invalidValue, error.what());
  }
  text.push_back('\n');
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<ChromiumBrowser> HostManifestInstaller::install(
    const URL& host, const std::vector<ChromiumBrowser>& browsers, const URL& supportDirectory) {
  std::vector<std::uint8_t> manifest;
  try {
    manifest = manifestData(host);
  } catch (const MessageCodingError& error) {
    bridgeLog().error("Can't encode the host manifest: %@", error);
    return {};
  }
  std::vector<ChromiumBrowser> installed;
  for (const auto& browser : browsers) {
    if (install(browser, supportDirectory, manifest)) installed.push_back(browser);
  }
  return installed;
}

bool HostManifestInstaller::install(const ChromiumBrowser& browser, const URL& supportDirectory,
                                    const std::vector<std::uint8_t>& manifest) {
  const fs::path userData =
      supportDirectory.appendingPathComponent(browser.userDataFolder, true).path();
  // Anything at the path counts: a plain file there is the user's business, and creating the
  // folder inside it fails and is logged below.
  struct stat status {};
  if (::stat(userData.c_str(), &status) != 0) return false;
  try {
    const fs::path folder = userData / manifestsFolder;
    createFolders(folder);
    const fs::path file = folder / (std::string(hostName) + ".json");
    // Readable by the browser like any other file of the user's.
    if (const int error = fileaccess::writeFileAtomically(file, manifest, 0644); error != 0) {
      throw std::system_error(error, std::generic_category(), "Writing " + file.string());
    }
    return true;
  } catch (const std::system_error& error) {
    bridgeLog().error("Can't install the host for %s: %@", browser.name, error);
    return false;
  }
}

}  // namespace velloran
