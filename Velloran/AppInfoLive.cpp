#include "Velloran/AppInfoLive.hpp"

#include <vector>

#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/SystemControl.hpp"
#include "Platform/Foundation/UTF8.hpp"

namespace velloran {

AppInfo liveAppInfo() {
  return makeAppInfo(Bundle::main().infoDictionary(), ProcessInfo::operatingSystemVersion(),
                     sysctlString);
}

AppInfo makeAppInfo(const PlistValue::Dictionary& info, const OperatingSystemVersion& version,
                    const std::function<std::optional<std::string>(std::string_view)>& read) {
  // 26.4.0 reads "26.4"; 26.4.1 reads "26.4.1".
  std::string system =
      std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion);
  if (version.patchVersion > 0) system += "." + std::to_string(version.patchVersion);
  if (const auto build = read("kern.osversion")) system += " (" + *build + ")";
  return AppInfo{
      // "?" when absent or of another kind.
      .version = infoDictionaryString(info, "CFBundleShortVersionString").value_or("?"),
      .build = infoDictionaryString(info, "CFBundleVersion").value_or("?"),
      .system = std::move(system),
      .model = read("hw.model").value_or("?"),
  };
}

std::optional<std::string> sysctlString(std::string_view name) {
  // The interface takes a zero-terminated name: one with a zero byte inside would name another
  // value.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string key(name);
  std::size_t size = 0;
  if (sysctlbyname(key.c_str(), nullptr, &size) != 0 || size == 0) return std::nullopt;
  std::vector<char> buffer(size, 0);
  if (sysctlbyname(key.c_str(), buffer.data(), &size) != 0) return std::nullopt;
  // Up to the first zero byte; a value that fills the buffer without one is taken whole.
  const std::string_view bytes(buffer.data(), buffer.size());
  std::string text(bytes.substr(0, bytes.find('\0')));
  if (!isValidUTF8(text)) return std::nullopt;
  return text;
}

}  // namespace velloran
