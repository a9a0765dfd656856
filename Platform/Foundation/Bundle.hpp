#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

// The text under `key` in an information dictionary, empty or not; none when the key is absent or
// holds another kind of value.
std::optional<std::string> infoDictionaryString(const PlistValue::Dictionary& info,
                                                std::string_view key);

// A bundle: a folder laid out as "X.app/Contents/{Info.plist, MacOS/, Resources/}", or, for the
// running program when it is a bare executable, the executable's folder together with the
// information dictionary built into the executable (see velloran_embed_info_plist in CMake).
// A plain value; reading it never touches the disk again.
class Bundle {
 public:
  // The running program's bundle, found once from /proc/self/exe. When the executable sits at
  // "X.app/Contents/MacOS/<name>" the bundle is X.app with its Contents/Info.plist; otherwise it
  // is a bare executable: its folder, with the information dictionary built into it (none when
  // the program has none).
  static const Bundle& main();

  // The bundle at a folder URL: none when the URL names no existing folder. A folder without a
  // readable Contents/Info.plist (of at most 2 MiB) whose top level is a dictionary is still a
  // bundle, one with no information dictionary and no identifier.
  static std::optional<Bundle> at(const URL& url);

  // The bundle's folder (a folder URL).
  const URL& bundleURL() const { return bundleURL_; }
  // "CFBundleIdentifier" of the information dictionary, when it is a text.
  std::optional<std::string> bundleIdentifier() const;
  // Whether the bundle has an information dictionary at all.
  bool hasInfoDictionary() const { return hasInfoDictionary_; }
  // The information dictionary; empty when the bundle has none.
  const PlistValue::Dictionary& infoDictionary() const { return infoDictionary_; }
  std::optional<PlistValue> objectForInfoDictionaryKey(std::string_view key) const;
  // The information dictionary's text under `key` (see infoDictionaryString).
  std::optional<std::string> infoDictionaryString(std::string_view key) const {
    return velloran::infoDictionaryString(infoDictionary_, key);
  }
  // The main bundle: the running executable. Another bundle: Contents/MacOS/<CFBundleExecutable>
  // when that file exists.
  const std::optional<URL>& executableURL() const { return executableURL_; }
  // "Contents/Resources" of a bundle folder; a bare executable's own folder.
  const URL& resourceURL() const { return resourceURL_; }

 private:
  Bundle(URL bundleURL, std::optional<PlistValue::Dictionary> info,
         std::optional<URL> executableURL, URL resourceURL);

  URL bundleURL_;
  bool hasInfoDictionary_;
  PlistValue::Dictionary infoDictionary_;
  std::optional<URL> executableURL_;
  URL resourceURL_;
};

}  // namespace velloran
