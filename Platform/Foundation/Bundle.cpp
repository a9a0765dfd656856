#include "Platform/Foundation/Bundle.hpp"

#include <filesystem>
#include <span>
#include <system_error>

#include "Platform/Foundation/FileAccess.hpp"
#include "Platform/Foundation/PropertyListSerialization.hpp"

// The built-in information dictionary of a bare executable: velloran_embed_info_plist links an
// object that places the plist's bytes in the section "velloran_info", and the GNU linker
// defines these two symbols around that section. Weak, so that programs without a dictionary
// link too; both are then null.
extern "C" {
extern const unsigned char __start_velloran_info[] __attribute__((weak));
extern const unsigned char __stop_velloran_info[] __attribute__((weak));
}

namespace velloran {
namespace {

namespace fs = std::filesystem;

// Information dictionaries are small: a few KiB, a few hundred KiB for applications that declare
// hundreds of document and URL types. Every application whose process plays audio has its
// dictionary read, so the limit also bounds what one hostile application can make the reader do:
// a 2 MiB list, nested as deeply as lists may be, takes about two seconds to read.
constexpr std::uintmax_t kInfoPlistLimit = 2 * 1024 * 1024;

std::optional<PlistValue::Dictionary> dictionaryOf(std::span<const std::uint8_t> bytes) {
  auto value = PropertyListSerialization::propertyList(bytes);
  if (!value || value->asDictionary() == nullptr) return std::nullopt;
  return *value->asDictionary();
}

std::optional<PlistValue::Dictionary> readInfoPlist(const fs::path& bundleFolder) {
  const auto contents =
      fileaccess::readFile(bundleFolder / "Contents" / "Info.plist", kInfoPlistLimit);
  if (contents.status != fileaccess::FileContents::Status::read) return std::nullopt;
  return dictionaryOf(contents.bytes);
}

std::optional<PlistValue::Dictionary> embeddedInfoDictionary() {
  const unsigned char* start = __start_velloran_info;
  const unsigned char* stop = __stop_velloran_info;
  if (start == nullptr || stop == nullptr || stop <= start) return std::nullopt;
  return dictionaryOf(std::span(start, static_cast<size_t>(stop - start)));
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Bundle::Bundle(URL bundleURL, std::optional<PlistValue::Dictionary> info,
               std::optional<URL> executableURL, URL resourceURL)
    : bundleURL_(std::move(bundleURL)),
      hasInfoDictionary_(info.has_value()),
      infoDictionary_(info ? std::move(*info) : PlistValue::Dictionary()),
      executableURL_(std::move(executableURL)),
      resourceURL_(std::move(resourceURL)) {}

const Bundle& Bundle::main() {
  // Never destroyed: other threads may read it while the process exits.
  static const Bundle* const bundle = [] {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) {
      const URL folder = URL::fileURL(fs::current_path(error).string(), true);
      return new Bundle(folder, std::nullopt, std::nullopt, folder);
    }
    const fs::path folder = executable.parent_path();
    const fs::path contents = folder.parent_path();
    const fs::path app = contents.parent_path();
    const URL executableURL = URL::fileURL(executable.string());
    if (folder.filename() == "MacOS" && contents.filename() == "Contents" &&
        endsWith(app.filename().string(), ".app")) {
      const URL bundleURL = URL::fileURL(app.string(), true);
      return new Bundle(bundleURL, readInfoPlist(app), executableURL,
                        bundleURL.appendingPathComponent("Contents/Resources", true));
    }
    const URL folderURL = URL::fileURL(folder.string(), true);
    return new Bundle(folderURL, embeddedInfoDictionary(), executableURL, folderURL);
  }();
  return *bundle;
}

std::optional<Bundle> Bundle::at(const URL& url) {
  if (!url.isFileURL()) return std::nullopt;
  const fs::path folder = url.path();
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  const URL bundleURL = URL::fileURL(folder.string(), true);
  auto info = readInfoPlist(folder);
  std::optional<URL> executableURL;
  if (info) {
    const auto name = velloran::infoDictionaryString(*info, "CFBundleExecutable");
    if (name && !name->empty() && name->find('/') == std::string::npos &&
        fs::is_regular_file(folder / "Contents" / "MacOS" / *name, error)) {
      executableURL = bundleURL.appendingPathComponent("Contents/MacOS/" + *name);
    }
  }
  return Bundle(bundleURL, std::move(info), executableURL,
                bundleURL.appendingPathComponent("Contents/Resources", true));
}

std::optional<std::string> infoDictionaryString(const PlistValue::Dictionary& info,
                                                std::string_view key) {
  const auto found = info.find(key);
  if (found == info.end() || found->second.asString() == nullptr) return std::nullopt;
  return *found->second.asString();
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  return infoDictionaryString("CFBundleIdentifier");
}

std::optional<PlistValue> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const auto found = infoDictionary_.find(key);
  if (found == infoDictionary_.end()) return std::nullopt;
  return found->second;
}

}  // namespace velloran
