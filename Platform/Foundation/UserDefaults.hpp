#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/PlistValue.hpp"

namespace velloran {

// The user's defaults of one domain: typed property-list values under text keys, kept in
// "<domain>.plist" inside Folders::userDefaultsDirectory().
//
// - One in-memory object per domain file: opening a domain that is already open in this process
//   gives the same object; once nobody holds it, the next open reads the file again.
// - Every change is visible at once to every reader in the process and is written to disk before
//   the call returns: the whole domain, as a binary property list, to a temporary file in the
//   same folder that is flushed (fsync) and renamed over the old one, so the file is always
//   either the old or the new domain. The folder is created (mode 0700) by the first write;
//   files are 0600. A failed write keeps the value in memory; the next change writes again.
//   Opening a domain removes the temporary files that writers killed mid-write left behind (not
//   those of writers still at work, in any process).
// - `set` refuses, with a log line, what the file could not give back: a key with a NUL or that
//   is not UTF-8 (it would turn into another key), and a value that would leave the domain nested
//   too deeply or too large to read (the whole file would be refused at the next launch).
// - A file that is there but is not a property list with a dictionary at the top (nested too
//   deeply counts as none), is not a regular file or is larger than 64 MiB is renamed to
//   "<domain>.plist.corrupt-<UTC time>" and the domain starts empty. If it cannot be renamed,
//   or the file cannot be read at all (permissions, I/O error), the domain starts empty and
//   keeps its changes in memory only, so that the file is never overwritten.
// - Values keep what the binary property-list format keeps (see PropertyListSerialization:
//   dates to the microsecond, texts up to an embedded NUL byte).
// - Several processes writing one domain: the last write wins, whole.
// - Thread-safe: one lock per domain object.
// - Observers hear of every change made in this process (not of other processes' writes).
class UserDefaults {
 public:
  // The domain used when the main bundle has no usable identifier.
  static constexpr std::string_view kFallbackDomain = "app.corbelwick.velloran";

  // The defaults of the main bundle's identifier, or of kFallbackDomain.
  static std::shared_ptr<UserDefaults> standard();
  // The defaults of a named suite; null when the name is refused (isValidDomainName).
  static std::shared_ptr<UserDefaults> suite(std::string_view name);
  // Names that may name a domain: not empty, at most 200 bytes, no "/" or NUL byte, not starting
  // with "." (the folder's temporary and hidden files), and not "NSGlobalDomain" (the global
  // domain, which is not a suite).
  static bool isValidDomainName(std::string_view name);

  const std::string& domain() const { return domain_; }
  const std::filesystem::path& filePath() const { return file_; }

  std::optional<PlistValue> objectForKey(std::string_view key) const;
  // Sets the value of `key`, unless the key or value is one that the file could not give back
  // (see above): then nothing changes and a line is logged.
  void set(PlistValue value, std::string_view key);
  void removeObjectForKey(std::string_view key);

  // A boolean; also true for a non-zero number and for the texts "1", "yes" and "true" in any
  // case. False when absent or anything else.
  bool boolForKey(std::string_view key) const;
  // An integer, a real truncated toward zero (clamped to the range) or a boolean as 0 or 1;
  // 0 otherwise.
  std::int64_t integerForKey(std::string_view key) const;
  // A real, an integer or a boolean as 0 or 1; 0 otherwise.
  double doubleForKey(std::string_view key) const;
  // The value when it is of that kind; none otherwise.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<PlistValue::Data> dataForKey(std::string_view key) const;
  std::optional<PlistValue::Array> arrayForKey(std::string_view key) const;
  std::optional<PlistValue::Dictionary> dictionaryForKey(std::string_view key) const;

  // Calls `observer` with the key after each `set` or removal in this domain, on the thread that
  // made the change and outside the domain's lock, for as long as the returned token is held.
  // Releasing the token waits for a call under way on another thread and stops later ones; the
  // observer may release its own token during its call.
  using Observer = std::function<void(std::string_view key)>;
  [[nodiscard]] std::shared_ptr<void> observe(Observer observer);

  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

 private:
  struct Passkey {};

 public:
  UserDefaults(Passkey, std::string domain, std::filesystem::path folder);

 private:
  static std::shared_ptr<UserDefaults> open(std::string domain);
  void load();
  // The whole domain as its file holds it; none when that would not read back. The lock is held.
  std::optional<PlistValue::Data> fileContents() const;
  // Writes the whole domain; false (writing nothing) when it would not read back. The lock is
  // held.
  bool persist();
  // Tells the observers of a change to `key`; the lock is not held.
  void notify(std::string_view key);

  const std::string domain_;
  const std::filesystem::path folder_;
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  PlistValue::Dictionary values_;
  bool writesToDisk_ = true;
  struct Registration;
  std::vector<std::weak_ptr<Registration>> observers_;
};

}  // namespace velloran
