/*
 * Looks up localized texts in a bundle's ".strings" tables and fills the single placeholder of a
 * localized format. localizedString walks the localization search list and asks the process-wide
 * TableCache for each candidate path. The cache reads and parses a file at most once, and it
 * remembers both the tables it found and the paths that had no file. The first path with a file
 * ends the search.
 */
#include "Platform/Foundation/LocalizedString.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "Platform/Foundation/FileAccess.hpp"
#include "Platform/Foundation/PreferredLanguages.hpp"
#include "Platform/Foundation/StringsFile.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// String tables are small; anything larger is not one.
constexpr std::uintmax_t kTableLimit = 4 * 1024 * 1024;

// Every table file looked at so far, by path: its entries, or null when there is no file.
class TableCache {
 public:
  // The lock is held across load, so two threads asking for the same new path read the file only
  // once. A null result (no file) is cached as well, so a missing file is never looked for again.
  std::shared_ptr<const StringsTable> table(const fs::path& path) {
    std::lock_guard lock(mutex_);
    const auto found = tables_.find(path.string());
    if (found != tables_.end()) return found->second;
    auto loaded = load(path);
    tables_.emplace(path.string(), loaded);
    return loaded;
  }

 private:
  static std::shared_ptr<const StringsTable> load(const fs::path& path) {
    const auto contents = fileaccess::readFile(path, kTableLimit);
    // A missing file gives null, which lets the search go on to the next language.
    if (contents.status == fileaccess::FileContents::Status::missing) return nullptr;
    // Any status other than read or missing gives an empty table rather than null. That folder
    // still decides the lookup, and the lookup then returns the default value.
    if (contents.status != fileaccess::FileContents::Status::read) {
      return std::make_shared<const StringsTable>();
    }
    const std::string_view text(reinterpret_cast<const char*>(contents.bytes.data()),
                                contents.bytes.size());
    auto parsed = parseStringsFile(text);
    // Text that parseStringsFile cannot parse is treated the same way: an empty table that stops
    // the search.
    return std::make_shared<const StringsTable>(parsed ? std::move(*parsed) : StringsTable());
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const StringsTable>> tables_;
};

TableCache& tableCache() {
  // Never destroyed: other threads may look texts up while the process exits.
  static TableCache* const cache = new TableCache();
  return *cache;
}

fs::path resourceFolder(const Bundle& bundle) {
  const fs::path resources = bundle.resourceURL().path();
  std::error_code error;
  if (fs::is_directory(resources, error)) return resources;
  return bundle.bundleURL().path();
}

std::string developmentRegion(const Bundle& bundle) {
  return bundle.infoDictionaryString("CFBundleDevelopmentRegion").value_or("");
}

}  // namespace

std::string localizedString(std::string_view key, std::string_view table, const Bundle& bundle,
                            std::string_view defaultValue) {
  const fs::path folder = resourceFolder(bundle);
  const std::string fileName = std::string(table) + ".strings";
  for (const auto& name : localizationSearchList(preferredLanguages(), developmentRegion(bundle))) {
    const auto entries = tableCache().table(folder / (name + ".lproj") / fileName);
    // A null entry means this language folder has no such table, so the next name in the list is
    // tried.
    if (!entries) continue;
    const auto found = entries->find(std::string(key));
    // Only the first table found is consulted, even when it lacks the key. A later language is not
    // tried for a missing entry.
    return found == entries->end() ? std::string(defaultValue) : found->second;
  }
  return std::string(defaultValue);
}

std::string formatWithArgument(std::string_view format, std::string_view argument) {
  std::string out;
  out.reserve(format.size() + argument.size());
  bool sequentialUsed = false;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    // A '%' that is the last character has nothing after it and is copied as it stands.
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::string_view rest = format.substr(i + 1);
    if (rest.front() == '%') {
      out.push_back('%');
      i += 2;
    } else if (rest.front() == '@') {
      // A second or later "%@" is consumed, but nothing is written in its place.
      if (!sequentialUsed) out.append(argument);
      sequentialUsed = true;
      i += 2;
    } else if (const auto dollar = rest.find("$@");
               dollar != std::string_view::npos && dollar > 0 &&
               rest.substr(0, dollar).find_first_not_of("0123456789") == std::string_view::npos) {
      if (rest.substr(0, dollar) == "1") out.append(argument);
      i += 1 + dollar + 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace velloran
