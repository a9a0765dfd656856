#include "SystemAudio/AppResolver.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>

#include "Domain/AppBundlePath.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/UTF8.hpp"

namespace velloran::AppResolver {
namespace {

// The buffer the executable path is read into; a longer path comes back cut to this length.
constexpr std::size_t kPathBufferSize = 4096;

const PlistValue* valueFor(const PlistValue::Dictionary& info, std::string_view key) {
  const auto found = info.find(key);
  return found == info.end() ? nullptr : &found->second;
}

// The bundle around the executable of `pid`.
std::optional<URL> bundleOf(std::int32_t pid) {
  const auto path = executablePath(pid);
  if (!path) return std::nullopt;
  return AppBundlePath::bundleURL(*path);
}

}  // namespace

std::optional<Identity> resolve(std::int32_t pid) {
  std::optional<URL> bundleURL = bundleOf(pid);
  // A helper outside any bundle (an audio service started on an application's behalf) counts as
  // the application responsible for it. A bundle found around the process itself always wins,
  // even when it then turns out hidden or unreadable.
  if (!bundleURL) {
    if (const ResponsibilityFunction responsible = responsiblePID()) {
      const std::int32_t responsibleID = responsible(pid);
      if (responsibleID > 0 && responsibleID != pid) bundleURL = bundleOf(responsibleID);
    }
  }
  if (!bundleURL) return std::nullopt;

  const std::optional<Bundle> bundle = Bundle::at(*bundleURL);
  if (!bundle || !bundle->hasInfoDictionary()) return std::nullopt;
  if (isHiddenSystemComponent(*bundleURL, bundle->infoDictionary())) return std::nullopt;

  std::string path = bundleURL->path();
  std::string name = displayName(path);
  AppID id(bundle->bundleIdentifier().value_or(std::move(path)));
  return Identity{std::move(id), std::move(name), *bundleURL};
}

std::optional<std::string> executablePath(std::int32_t pid) {
  std::array<char, kPathBufferSize> buffer{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0) return std::nullopt;
  const std::string_view bytes(buffer.data(),
                               std::min(static_cast<std::size_t>(length), buffer.size()));
  if (!isValidUTF8(bytes)) return std::nullopt;
  return std::string(bytes);
}

ResponsibilityFunction responsiblePID() {
  static std::once_flag once;
  static ResponsibilityFunction function = nullptr;
  std::call_once(once, [] {
    void* const symbol = ::dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid");
    function = reinterpret_cast<ResponsibilityFunction>(symbol);
  });
  return function;
}

bool isHiddenSystemComponent(const URL& bundleURL, const PlistValue::Dictionary& info) {
  if (!bundleURL.path().starts_with("/System/Library/")) return false;
  return plistBool(valueFor(info, "LSUIElement")) || plistBool(valueFor(info, "LSBackgroundOnly"));
}

bool plistBool(const PlistValue* value) {
  if (value == nullptr) return false;
  if (const bool* flag = value->asBoolean()) return *flag;
  if (const std::int64_t* integer = value->asInteger()) return *integer != 0;
  if (const double* real = value->asReal()) return *real != 0.0;
  if (const std::string* text = value->asString()) {
    // Lower-casing ASCII letters is enough: no other character lower-cases into the letters of
    // "yes" or "true".
    std::string lowered = *text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lowered == "1" || lowered == "yes" || lowered == "true";
  }
  return false;
}

std::string displayName(std::string_view path) {
  std::string_view name = path;
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (name.size() > 1) {
    const auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  }
  if (name.ends_with(".app")) name.remove_suffix(4);
  return std::string(name);
}

}  // namespace velloran::AppResolver
