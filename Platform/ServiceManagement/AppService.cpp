/*
 * Manages the app's login item as a desktop autostart entry file. mainAppService gathers
 * identifier, display name and executable from the main bundle, falling back where they are
 * missing or unfit. status, registerService and unregisterService then read, write or delete the
 * entry at entryPath on each call, keeping no state of their own. registerService refuses to
 * overwrite an entry the desktop's settings switched off. openSystemSettingsLoginItems tries a
 * desktop's settings tool first and falls back to opening the autostart folder.
 */
#include "Platform/ServiceManagement/AppService.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/FileAccess.hpp"
#include "Platform/Foundation/Folders.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/ServiceManagement/AutostartEntry.hpp"
#include "Platform/ServiceManagement/ServiceManagementError.hpp"
#include "Platform/ServiceManagement/StartupSettings.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// Used when the bundle has no identifier or one that can't name a file.
constexpr std::string_view kDefaultIdentifier = "app.corbelwick.velloran";

// Entries are a few lines; a larger file is not one of ours.
constexpr std::uintmax_t kEntryLimit = 64 * 1024;

bool isFileNameIdentifier(std::string_view identifier) {
  // Allowing only letters, digits, '.', '_' and '-' leaves no '/', so the entry lies directly in
  // the autostart folder; refusing a leading '.' keeps its file name from being a hidden one.
  if (identifier.empty() || identifier.front() == '.') return false;
  for (const char c : identifier) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

fs::path autostartFolder() {
  // The configuration directory is asked for on every call, so this path is never cached here.
  return fs::path(Folders::configurationDirectory().path()) / "autostart";
}

std::string errorText(int number) {
  // Turns an errno value into its system message for the error texts below.
  return std::error_code(number, std::generic_category()).message();
}

}  // namespace

AppService AppService::mainAppService() {
  const Bundle& bundle = Bundle::main();
  std::string identifier = bundle.bundleIdentifier().value_or(std::string(kDefaultIdentifier));
  // An unusable identifier would make the constructor throw, so the default takes its place.
  if (!isFileNameIdentifier(identifier)) identifier = kDefaultIdentifier;
  std::optional<fs::path> executable;
  if (bundle.executableURL()) executable = fs::path(bundle.executableURL()->path());
  std::string name = bundle.infoDictionaryString("CFBundleName").value_or("");
  // The name goes into the entry's Name field, so an empty or non-UTF-8 one is replaced by the
  // identifier.
  if (name.empty() || !isValidUTF8(name)) name = identifier;
  return AppService(std::move(identifier), std::move(name), std::move(executable));
}

AppService::AppService(std::string identifier, std::string name,
                       std::optional<std::filesystem::path> executable)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      executable_(std::move(executable)) {
  // Checked here as well, since any caller can construct an AppService directly.
  if (!isFileNameIdentifier(identifier_)) {
    throw std::invalid_argument("An app service's identifier must be able to name a file");
  }
}

fs::path AppService::entryPath() const {
  return autostartFolder() / (identifier_ + ".desktop");
}

std::optional<fs::path> AppService::startableExecutable() const {
  // Only an absolute path to a regular file this process may execute counts; the error_code
  // overload turns a failed check into false instead of an exception.
  if (!executable_ || !executable_->is_absolute()) return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(*executable_, error) || ::access(executable_->c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return executable_;
}

AppService::Status AppService::status() const {
  // A missing executable wins: an entry that exists still reports notFound.
  if (!startableExecutable()) return Status::notFound;
  const auto entry = fileaccess::readFile(entryPath(), kEntryLimit);
  // Any read outcome other than a full read counts as no entry.
  if (entry.status != fileaccess::FileContents::Status::read) return Status::notRegistered;
  const std::string_view text(reinterpret_cast<const char*>(entry.bytes.data()),
                              entry.bytes.size());
  return autostart::isSwitchedOff(text) ? Status::requiresApproval : Status::enabled;
}

void AppService::registerService() const {
  using Code = ServiceManagementError::Code;
  const auto executable = startableExecutable();
  if (!executable) {
    throw ServiceManagementError(Code::notFound, "The app has no executable to start at login.");
  }
  // execValue quotes and escapes the path for the Exec line, and gives none for non-UTF-8 text or
  // control characters.
  const auto exec = autostart::execValue(executable->native());
  if (!exec) {
    throw ServiceManagementError(
        Code::invalidExecutablePath,
        "The app's path can't be written into an autostart entry: it isn't UTF-8 or holds "
        "control characters.");
  }
  const fs::path path = entryPath();
  // The user's choice in the desktop's settings stands: the app doesn't switch it back on.
  const auto existing = fileaccess::readFile(path, kEntryLimit);
  // Only a readable entry that is switched off blocks the write; an absent or unreadable one is
  // overwritten.
  if (existing.status == fileaccess::FileContents::Status::read &&
      autostart::isSwitchedOff(std::string_view(
          reinterpret_cast<const char*>(existing.bytes.data()), existing.bytes.size()))) {
    throw ServiceManagementError(
        Code::switchedOffInSettings,
        "The login item is switched off in the desktop's startup settings.");
  }
  std::error_code error;
  // The autostart folder may not exist yet; a failure comes back in error and becomes the
  // exception below.
  fs::create_directories(path.parent_path(), error);
  if (error) {
    throw ServiceManagementError(Code::fileSystem, "Can't make the autostart folder " +
                                                       path.parent_path().string() + ": " +
                                                       error.message() + ".");
  }
  const std::string text = autostart::entryText(name_, *exec);
  // Written atomically so the desktop never reads a half-written entry; a nonzero result is
  // treated as an errno value.
  const int failure = fileaccess::writeFileAtomically(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644);
  if (failure != 0) {
    throw ServiceManagementError(
        Code::fileSystem,
        "Can't write the autostart entry " + path.string() + ": " + errorText(failure) + ".");
  }
}

void AppService::unregisterService() const {
  using Code = ServiceManagementError::Code;
  const fs::path path = entryPath();
  if (::unlink(path.c_str()) == 0) return;
  // errno is saved at once, before building strings for the exception can change it.
  const int failure = errno;
  // A missing file, or a path component that isn't a directory, both mean there was no entry to
  // remove.
  if (failure == ENOENT || failure == ENOTDIR) {
    throw ServiceManagementError(Code::notRegistered, "The login item is not registered.");
  }
  throw ServiceManagementError(
      Code::fileSystem,
      "Can't remove the autostart entry " + path.string() + ": " + errorText(failure) + ".");
}

void AppService::openSystemSettingsLoginItems() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  const char* searchPath = std::getenv("PATH");
  const auto opener = startupsettings::currentOpener();
  // Unset variables are passed as empty strings; the folder opens when no tool is known for the
  // desktop or the tool fails to start.
  if (const auto tool = startupsettings::command(desktops != nullptr ? desktops : "",
                                                 searchPath != nullptr ? searchPath : "")) {
    if (opener.start(*tool)) return;
  }
  opener.open(Folders::configurationDirectory().appendingPathComponent("autostart", true));
}

}  // namespace velloran
