/*
 * Checks AppBundlePath::bundleURL against one table of executable paths. Each row gives the bundle
 * folder expected, or nullopt when no bundle applies. The single test walks the table and compares
 * presence first, then the path, the directory flag and full URL equality.
 */
#include "Domain/AppBundlePath.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velloran::appbundlepathtests {
namespace {

struct Case {
  const char* executable;
  std::optional<std::string> bundle;
};

// The later rows cover a path that is itself the bundle, with or without a trailing slash, and
// doubled slashes that collapse. They also cover a component named only ".app", accented and
// percent characters kept as given, and a suffix that must be exactly lower-case ".app".
const Case kCases[] = {
    {"/Applications/Player.app/Contents/MacOS/Player", "/Applications/Player.app"},
    // A bundle nested in another bundle counts as the outer application...
    {"/Applications/Browser.app/Contents/Frameworks/Engine.framework/Support/Browser Renderer.app/"
     "Contents/MacOS/Browser Renderer",
     "/Applications/Browser.app"},
    // ...unless it stands directly in a folder named "Applications", and the last such one wins.
    {"/Applications/Suite.app/Contents/Applications/Tool.app/Contents/MacOS/Tool",
     "/Applications/Suite.app/Contents/Applications/Tool.app"},
    {"/A.app/Contents/Applications/B.app/Contents/Applications/C.app/Contents/MacOS/C",
     "/A.app/Contents/Applications/B.app/Contents/Applications/C.app"},
    {"/A.app/Contents/Applications/B.app/Contents/Helpers/C.app/Contents/MacOS/C",
     "/A.app/Contents/Applications/B.app"},
    {"/Applications/Suite.app/Contents/applications/Tool.app/Contents/MacOS/Tool",
     "/Applications/Suite.app"},
    {"/Applications/Suite.app/Contents/Applications/Sub/Tool.app/Contents/MacOS/Tool",
     "/Applications/Suite.app"},
    {"/Applications/Player.app", "/Applications/Player.app"},
    {"/Applications/Player.app/", "/Applications/Player.app"},
    {"/Volumes/Disk/Applications/Player.app/Contents/MacOS/Player",
     "/Volumes/Disk/Applications/Player.app"},
    {"/opt/.app/tool", "/opt/.app"},
    {"//Applications//Player.app//Contents/MacOS/Player", "/Applications/Player.app"},
    {"/Users/someone/Caf\u00e9 100%.app/Contents/MacOS/x", "/Users/someone/Caf\u00e9 100%.app"},
    {"/usr/bin/tool", std::nullopt},
    {"/Users/someone/Tool.APP/Contents/MacOS/Tool", std::nullopt},
    {"/Users/someone/Tool.application/x", std::nullopt},
    {"/", std::nullopt},
    {"", std::nullopt},
};

TEST(AppBundlePathTests, FindsTheBundleFolder) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.executable);
    const std::optional<URL> url = AppBundlePath::bundleURL(c.executable);
    // ASSERT, not EXPECT: on a presence mismatch the whole test returns before the dereference
    // below, and SCOPED_TRACE names the row that failed.
    ASSERT_EQ(url.has_value(), c.bundle.has_value());
    if (!url) continue;
    EXPECT_EQ(url->path(), *c.bundle);
    // A URL with the right path but without the directory flag fails here. It also fails the
    // equality with the directory file URL built from the expected path.
    EXPECT_TRUE(url->hasDirectoryPath());
    EXPECT_EQ(*url, URL::fileURL(*c.bundle, true));
  }
}

}  // namespace
}  // namespace velloran::appbundlepathtests
