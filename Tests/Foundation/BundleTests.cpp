/*
 * Tests Bundle and ProcessInfo. App folders built by hand in a fresh temporary folder are opened
 * with Bundle::at, and the test binary's own main bundle is checked in-process. The probe program
 * at VELLORAN_BUNDLE_PROBE runs as a child, either in place or copied into app layouts, and its
 * name=value lines are parsed into a map. Each fixture points XDG_CONFIG_HOME into its temporary
 * folder, so the probe's defaults stay there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Tests/Foundation/HandMadePropertyLists.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// The dictionary has exactly three keys, which the infoDictionary size check relies on.
const char* const kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.player</string>
  <key>CFBundleExecutable</key><string>Player</string>
  <key>LSUIElement</key><true/>
</dict></plist>)";

// Expects exit status 0 and splits each line at its first '=', so values may hold '='. Lines
// without one are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> runProbe(const fs::path& program) {
  const auto result = testsupport::runProgram(program);
  EXPECT_EQ(result.status, 0);
  std::map<std::string, std::string> lines;
  std::istringstream stream(result.output);
  for (std::string line; std::getline(stream, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) lines[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return lines;
}

class BundleTests : public ::testing::Test {
 protected:
  // copy_file fails if the target already exists, so each test uses a target path only once.
  fs::path copyProbe(const fs::path& to) const {
    fs::create_directories(to.parent_path());
    fs::copy_file(VELLORAN_BUNDLE_PROBE, to);
    return to;
  }

  // This is declared before config_, so it exists when config_ reads its path: members are built
  // in declaration order.
  testsupport::TemporaryFolder temporary_;
  // The probe opens its standard defaults; keep it away from the user's.
  testsupport::ScopedEnvironment config_{"XDG_CONFIG_HOME", temporary_.path().string()};
};

TEST_F(BundleTests, AppFolderGivesItsInfoPlist) {
  const fs::path app = temporary_.path() / "Player.app";
  testsupport::writeFile(app / "Contents" / "Info.plist", kInfoPlist);
  testsupport::writeFile(app / "Contents" / "MacOS" / "Player", "");

  // Both URL forms open the same bundle, and its URL is the folder form. The resources URL is
  // given even though that folder was never made.
  for (const URL& url : {URL::fileURL(app.string()), URL::fileURL(app.string(), true)}) {
    const auto bundle = Bundle::at(url);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->bundleURL(), URL::fileURL(app.string(), true));
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.player");
    EXPECT_TRUE(bundle->hasInfoDictionary());
    EXPECT_EQ(bundle->infoDictionary().size(), 3u);
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("LSUIElement"), PlistValue(true));
    EXPECT_FALSE(bundle->objectForInfoDictionaryKey("LSBackgroundOnly").has_value());
    EXPECT_EQ(bundle->executableURL(),
              URL::fileURL((app / "Contents" / "MacOS" / "Player").string()));
    EXPECT_EQ(bundle->resourceURL(), URL::fileURL((app / "Contents" / "Resources").string(), true));
  }
}

// The dictionary of kInfoPlist, padded with a comment to `size` bytes.
std::string infoPlistOfSize(std::size_t size) {
  const std::string plist = kInfoPlist;
  const std::size_t split = plist.find("<plist");
  // This is the room left for the comment's x's after the seven marker characters, so the result
  // is exactly size bytes. size must be at least the plist's length plus seven.
  const std::size_t comment = size - plist.size() - std::string("<!---->").size();
  // The comment goes after the XML declaration, which must come first.
  return plist.substr(0, split) + "<!--" + std::string(comment, 'x') + "-->" + plist.substr(split);
}

// Each case still opens as a bundle, since the folder exists, but it has no dictionary, no
// identifier and no executable URL. The oversized case is one byte past 2 MiB.
TEST_F(BundleTests, FolderWithoutAReadableDictionaryIsABundleWithoutIdentifier) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"no Info.plist", std::nullopt},
      {"damaged Info.plist", "<plist><dict><key>CFBundleIdentifier</key>"},
      {"array at the top", "<plist version=\"1.0\"><array/></plist>"},
      {"nested 200,000 levels", handmade::binaryDictionary(200'000)},
      {"larger than 2 MiB", infoPlistOfSize(2 * 1024 * 1024 + 1)},
  };
  for (const auto& [name, contents] : cases) {
    SCOPED_TRACE(name);
    const fs::path folder = temporary_.path() / name;
    fs::create_directories(folder / "Contents" / "MacOS");
    if (contents) testsupport::writeFile(folder / "Contents" / "Info.plist", *contents);
    const auto bundle = Bundle::at(URL::fileURL(folder.string()));
    ASSERT_TRUE(bundle.has_value());
    EXPECT_FALSE(bundle->bundleIdentifier().has_value());
    EXPECT_FALSE(bundle->hasInfoDictionary());
    EXPECT_TRUE(bundle->infoDictionary().empty());
    EXPECT_FALSE(bundle->executableURL().has_value());
  }
}

// Exactly 2 MiB is still read, so the size limit includes its bound.
TEST_F(BundleTests, InfoPlistOfTwoMebibytesIsRead) {
  const fs::path app = temporary_.path() / "Large.app";
  testsupport::writeFile(app / "Contents" / "Info.plist", infoPlistOfSize(2 * 1024 * 1024));
  EXPECT_EQ(Bundle::at(URL::fileURL(app.string()))->bundleIdentifier(), "com.example.player");
}

// A missing path, a regular file and a non-file URL all give no bundle.
TEST_F(BundleTests, NothingThatIsNotAFolderOpens) {
  testsupport::writeFile(temporary_.path() / "file.app", "");
  EXPECT_FALSE(Bundle::at(URL::fileURL((temporary_.path() / "missing.app").string())).has_value());
  EXPECT_FALSE(Bundle::at(URL::fileURL((temporary_.path() / "file.app").string())).has_value());
  EXPECT_FALSE(Bundle::at(*URL::parse("https://example.com/Player.app")).has_value());
}

// The test binary has no built-in dictionary and sits in no app, so its folder is both the bundle
// and the resources.
TEST_F(BundleTests, ProgramWithoutBuiltInDictionaryIsABareExecutableWithoutIdentifier) {
  const Bundle& main = Bundle::main();
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  EXPECT_FALSE(main.bundleIdentifier().has_value());
  EXPECT_FALSE(main.hasInfoDictionary());
  EXPECT_EQ(main.executableURL(), URL::fileURL(executable.string()));
  EXPECT_EQ(main.bundleURL(), URL::fileURL(executable.parent_path().string(), true));
  EXPECT_EQ(main.resourceURL(), main.bundleURL());
}

TEST_F(BundleTests, BareExecutableReadsItsBuiltInDictionary) {
  // Copied into Contents/Helpers of an app that has no Info.plist, the probe still uses its
  // built-in dictionary. It reports its executable as a resolved path, so that is compared through
  // canonical.
  for (const fs::path& program :
       {fs::path(VELLORAN_BUNDLE_PROBE),
        copyProbe(temporary_.path() / "Velloran.app" / "Contents" / "Helpers" / "velloran-host")}) {
    SCOPED_TRACE(program);
    const auto probe = runProbe(program);
    EXPECT_EQ(probe.at("identifier"), "app.corbelwick.velloran.tests.probe");
    EXPECT_EQ(probe.at("hasInfoDictionary"), "yes");
    EXPECT_EQ(probe.at("LSUIElement"), "true");
    EXPECT_EQ(probe.at("bundle"),
              URL::fileURL(program.parent_path().string(), true).absoluteString());
    EXPECT_EQ(probe.at("resources"), probe.at("bundle"));
    EXPECT_EQ(probe.at("executable"), fs::canonical(program).string());
    EXPECT_EQ(probe.at("defaults"), "app.corbelwick.velloran.tests.probe");
  }
}

// Inside Contents/MacOS, the app's Info.plist wins over the built-in one for the identifier and
// the defaults domain alike.
TEST_F(BundleTests, ExecutableInsideAnAppUsesTheAppsInfoPlist) {
  const fs::path app = temporary_.path() / "Probe Player.app";
  testsupport::writeFile(app / "Contents" / "Info.plist", kInfoPlist);
  const fs::path program = copyProbe(app / "Contents" / "MacOS" / "Player");

  const auto probe = runProbe(program);
  EXPECT_EQ(probe.at("identifier"), "com.example.player");
  EXPECT_EQ(probe.at("bundle"), URL::fileURL(app.string(), true).absoluteString());
  EXPECT_EQ(probe.at("executable"), program.string());
  EXPECT_EQ(probe.at("resources"),
            URL::fileURL((app / "Contents" / "Resources").string(), true).absoluteString());
  EXPECT_EQ(probe.at("defaults"), "com.example.player");
}

// In an app's Contents/MacOS the built-in dictionary is not used even when Info.plist is missing.
// So there is no identifier, and the defaults take the fallback domain.
TEST_F(BundleTests, AppWithoutInfoPlistGivesNoIdentifierAndTheFallbackDefaults) {
  const fs::path program =
      copyProbe(temporary_.path() / "Bare.app" / "Contents" / "MacOS" / "Bare");
  const auto probe = runProbe(program);
  EXPECT_EQ(probe.at("identifier"), "(none)");
  EXPECT_EQ(probe.at("hasInfoDictionary"), "no");
  EXPECT_EQ(probe.at("defaults"), "app.corbelwick.velloran");
}

TEST(ProcessInfoTests, ProcessesAndTheirExecutables) {
  EXPECT_EQ(ProcessInfo::processIdentifier(), ::getpid());
  EXPECT_EQ(ProcessInfo::parentProcessIdentifier(), ::getppid());
  EXPECT_EQ(ProcessInfo::executablePath(::getpid()), fs::read_symlink("/proc/self/exe").string());
  // The identifiers 0, -1 and a very large one have no executable.
  for (const std::int32_t missing : {0, -1, 0x3fffffff}) {
    EXPECT_FALSE(ProcessInfo::executablePath(missing).has_value()) << missing;
  }

  // Seen from a child: its parent is this process.
  const auto probe = runProbe(VELLORAN_BUNDLE_PROBE);
  // The child's parent identifier and executable must be this test process.
  EXPECT_EQ(probe.at("parent"), std::to_string(::getpid()));
  EXPECT_EQ(probe.at("parentExecutable"), fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace velloran
