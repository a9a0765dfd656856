#include "Platform/Foundation/UserDefaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <utility>

#include "Platform/Foundation/AppLogger.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/FileAccess.hpp"
#include "Platform/Foundation/Folders.hpp"
#include "Platform/Foundation/PropertyListSerialization.hpp"
#include "Platform/Foundation/UTF8.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kFileLimit = 64 * 1024 * 1024;
constexpr size_t kMaximumDomainLength = 200;

// The open domains by file path. An entry lives as long as somebody holds its object, so two
// objects for one file never exist at the same time.
struct Registry {
  std::recursive_mutex mutex;
  std::map<std::string, std::weak_ptr<UserDefaults>> domains;

  static Registry& shared() {
    // Never destroyed: defaults may be used while the process exits.
    static auto* registry = new Registry;
    return *registry;
  }
};

// Creates the missing folders of `folder`, each with mode 0700.
bool createFolder(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return true;
  fs::path partial;
  for (const auto& component : folder) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // mkdir applies the umask; the folder is the user's own either way.
      ::chmod(partial.c_str(), 0700);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return fs::is_directory(folder, error);
}

// Replaces `file` with `bytes` so that a reader (or a crash) sees either the old or the new
// contents.
bool writeAtomically(const fs::path& folder, const fs::path& file, const PlistValue::Data& bytes) {
  if (!createFolder(folder)) return false;
  return fileaccess::writeFileAtomically(file, bytes, 0600) == 0;
}

// Renames `from` to `to` unless `to` exists.
bool renameWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE.
  std::error_code error;
  if (fs::exists(fs::symlink_status(to, error))) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Renames a damaged domain file to "<name>.corrupt-<UTC time>", never replacing an earlier one.
bool moveAside(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + ".corrupt-" + stamp;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    if (renameWithoutReplacing(file, target)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

const Logger& defaultsLog() {
  static const Logger& log = makeAppLogger("UserDefaults");
  return log;
}

// Keys go to the file as libplist writes texts: up to a NUL, with ill-formed UTF-8 replaced. Two
// keys that differ only there would become one at the next launch.
bool isUsableKey(std::string_view key) {
  return key.find('\0') == std::string_view::npos && isValidUTF8(key);
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool UserDefaults::isValidDomainName(std::string_view name) {
  return !name.empty() && name.size() <= kMaximumDomainLength && name.front() != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name != "NSGlobalDomain";
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  const auto identifier = Bundle::main().bundleIdentifier();
  if (identifier && isValidDomainName(*identifier)) return open(*identifier);
  return open(std::string(kFallbackDomain));
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  if (!isValidDomainName(name)) return nullptr;
  return open(std::string(name));
}

std::shared_ptr<UserDefaults> UserDefaults::open(std::string domain) {
  const fs::path folder = Folders::userDefaultsDirectory().path();
  const std::string key = (folder / (domain + ".plist")).string();
  auto& registry = Registry::shared();
  const std::lock_guard lock(registry.mutex);
  const auto found = registry.domains.find(key);
  if (found != registry.domains.end()) {
    if (auto existing = found->second.lock()) return existing;
  }
  std::erase_if(registry.domains, [](const auto& entry) { return entry.second.expired(); });
  auto defaults = std::make_shared<UserDefaults>(Passkey{}, std::move(domain), folder);
  registry.domains.insert_or_assign(key, defaults);
  return defaults;
}

UserDefaults::UserDefaults(Passkey, std::string domain, fs::path folder)
    : domain_(std::move(domain)),
      folder_(std::move(folder)),
      file_(folder_ / (domain_ + ".plist")) {
  load();
}

void UserDefaults::load() {
  using Status = fileaccess::FileContents::Status;
  fileaccess::removeStaleTemporaries(file_);
  const auto contents = fileaccess::readFile(file_, kFileLimit);
  switch (contents.status) {
    case Status::missing:
      return;
    case Status::failed:
      writesToDisk_ = false;
      return;
    case Status::read:
      if (auto value = PropertyListSerialization::propertyList(contents.bytes)) {
        if (const auto* dictionary = value->asDictionary()) {
          values_ = *dictionary;
          return;
        }
      }
      [[fallthrough]];
    case Status::notAFile:
      writesToDisk_ = moveAside(file_);
      return;
  }
}

std::optional<PlistValue::Data> UserDefaults::fileContents() const {
  auto bytes = PropertyListSerialization::data(PlistValue(values_), PropertyListFormat::binary);
  if (!bytes || bytes->size() > kFileLimit || !PropertyListSerialization::isWithinLimits(*bytes)) {
    return std::nullopt;
  }
  return bytes;
}

bool UserDefaults::persist() {
  const auto bytes = fileContents();
  if (!bytes) return false;
  if (writesToDisk_) writeAtomically(folder_, file_, *bytes);
  return true;
}

std::optional<PlistValue> UserDefaults::objectForKey(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void UserDefaults::set(PlistValue value, std::string_view key) {
  if (!isUsableKey(key)) {
    defaultsLog().error("Not setting a key of %s that is not UTF-8 text without NUL characters: %s",
                        domain_, withValidUTF8(key));
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    auto entry = values_.find(key);
    std::optional<PlistValue> previous;
    if (entry == values_.end()) {
      entry = values_.emplace(std::string(key), std::move(value)).first;
    } else {
      previous = std::exchange(entry->second, std::move(value));
    }
    if (!persist()) {
      // Nested too deeply or too large to read back: written, it would cost every other key.
      if (previous) {
        entry->second = std::move(*previous);
      } else {
        values_.erase(entry);
      }
      defaultsLog().error(
          "Not setting %s of %s: written, the settings would not read back (too deeply nested "
          "or too large)",
          key, domain_);
      return;
    }
  }
  notify(key);
}

void UserDefaults::removeObjectForKey(std::string_view key) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return;
    values_.erase(found);
    if (!persist()) {
      // Only shared values that read out as more than the reader takes can get here.
      defaultsLog().error("Not writing %s after removing %s: the settings would not read back",
                          domain_, key);
    }
  }
  notify(key);
}

// An observer and what guards its calls. A call holds `mutex` throughout, and releasing the token
// takes it to clear `active`, so it waits for a call under way and no call starts afterwards.
// Recursive, so that the observer can release its own token (or cause a nested change) in a call.
struct UserDefaults::Registration {
  explicit Registration(Observer call) : observer(std::move(call)) {}
  std::recursive_mutex mutex;
  bool active = true;
  Observer observer;
};

std::shared_ptr<void> UserDefaults::observe(Observer observer) {
  auto registration = std::make_shared<Registration>(std::move(observer));
  std::shared_ptr<void> token(registration.get(), [registration](void*) {
    const std::lock_guard lock(registration->mutex);
    registration->active = false;
  });
  const std::lock_guard lock(mutex_);
  std::erase_if(observers_, [](const auto& entry) { return entry.expired(); });
  observers_.push_back(registration);
  return token;
}

void UserDefaults::notify(std::string_view key) {
  std::vector<std::shared_ptr<Registration>> live;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& entry : observers_) {
      if (auto registration = entry.lock()) live.push_back(std::move(registration));
    }
  }
  // Outside the domain's lock, so an observer may read or change the defaults.
  for (const auto& registration : live) {
    const std::lock_guard lock(registration->mutex);
    if (registration->active) registration->observer(key);
  }
}

bool UserDefaults::boolForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  if (!value) return false;
  if (const auto* flag = value->asBoolean()) return *flag;
  if (const auto* integer = value->asInteger()) return *integer != 0;
  if (const auto* real = value->asReal()) return *real != 0;
  if (const auto* text = value->asString()) {
    const std::string lower = lowercased(*text);
    return lower == "1" || lower == "yes" || lower == "true";
  }
  return false;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  if (!value) return 0;
  if (const auto* integer = value->asInteger()) return *integer;
  if (const auto* flag = value->asBoolean()) return *flag ? 1 : 0;
  if (const auto* real = value->asReal()) {
    if (std::isnan(*real)) return 0;
    // 2^63 is exact as a double; anything at or beyond it is clamped.
    constexpr double kLimit = 9223372036854775808.0;
    if (*real >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (*real <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*real);
  }
  return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  if (!value) return 0;
  if (const auto* real = value->asReal()) return *real;
  if (const auto* integer = value->asInteger()) return static_cast<double>(*integer);
  if (const auto* flag = value->asBoolean()) return *flag ? 1 : 0;
  return 0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  if (!value || value->asString() == nullptr) return std::nullopt;
  return *value->asString();
}

std::optional<PlistValue::Data> UserDefaults::dataForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  if (!value || value->asData() == nullptr) return std::nullopt;
  return *value->asData();
}

std::optional<PlistValue::Array> UserDefaults::arrayForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  if (!value || value->asArray() == nullptr) return std::nullopt;
  return *value->asArray();
}

std::optional<PlistValue::Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  if (!value || value->asDictionary() == nullptr) return std::nullopt;
  return *value->asDictionary();
}

}  // namespace velloran
