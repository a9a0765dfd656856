/*
 * Checks the table of Chromium-based browsers and the installer for the native-messaging host
 * manifest. The table is checked for its exact rows and their order. The manifest is checked for
 * its exact bytes. Installation is checked against a temporary Application Support folder. The
 * fixture builds every path under that folder and runs the installer over the whole table. It
 * collects the names the installer reports while a log capture records what was logged. The tests
 * expect a browser to be written for only when something already exists at its user-data folder
 * path, and a failure for one browser to leave the others unaffected.
 */
#include "Bridge/BrowserTable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/LogCapture.hpp"
#include "Tests/Support/LogMessages.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Finds a table row by its display name. It throws std::out_of_range carrying the name when no row
// matches, so a misspelt name fails the test instead of using a wrong row.
const ChromiumBrowser& browserNamed(const std::string& name) {
  for (const auto& browser : ChromiumBrowser::all()) {
    if (browser.name == name) return browser;
  }
  throw std::out_of_range(name);
}

TEST(ChromiumBrowserTest, TheTableListsSevenBrowsersInItsOrder) {
  std::vector<std::string> rows;
  for (const auto& browser : ChromiumBrowser::all()) {
    // Joins name, bundle ID and user-data folder with '|', so one vector comparison checks the
    // content and the order of all seven rows at once.
    rows.push_back(browser.name + "|" + browser.bundleID + "|" + browser.userDataFolder);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Google Chrome|com.google.Chrome|Google/Chrome",
                      "Chromium|org.chromium.Chromium|Chromium",
                      "Arc|company.thebrowser.Browser|Arc/User Data",
                      "Dia|company.thebrowser.dia|Dia/User Data",
                      "Brave|com.brave.Browser|BraveSoftware/Brave-Browser",
                      "Microsoft Edge|com.microsoft.edgemac|Microsoft Edge",
                      "Vivaldi|com.vivaldi.Vivaldi|Vivaldi",
                  }));
  // Only the store page's scheme is pinned here.
  EXPECT_EQ(ExtensionIdentity::storePage().scheme(), "https");
}

class HostManifestTest : public ::testing::Test {
 protected:
  // Everything lives under the temporary folder, so the user's own support folder is never
  // touched.
  fs::path support() const { return folder.path() / "Application Support"; }
  URL supportURL() const { return URL::fileURL(support().string(), true); }
  // The file name is the manifest's "name" value plus ".json". It sits in NativeMessagingHosts
  // inside the browser's user-data folder.
  fs::path manifestOf(const std::string& name) const {
    return support() / browserNamed(name).userDataFolder / "NativeMessagingHosts" /
           "app.corbelwick.velloran.json";
  }
  // Returns the names in the order the installer reports them, which the tests compare against
  // table order.
  std::vector<std::string> installedNames() {
    std::vector<std::string> names;
    for (const auto& browser :
         HostManifestInstaller::install(host, ChromiumBrowser::all(), supportURL())) {
      names.push_back(browser.name);
    }
    return names;
  }

  TemporaryFolder folder;
  // The blank in "My Apps" lets the manifest test check that the path is written without escaping.
  URL host = URL::fileURL("/Applications/My Apps/Velloran.app/Contents/Helpers/velloran-host");
  LogCapture capture;
};

// The expected text has keys in alphabetical order, two-space indentation, slashes not escaped as
// \/, and a final newline.
TEST_F(HostManifestTest, TheManifestHasSortedKeysPlainSlashesAndThePlainPath) {
  const auto data = HostManifestInstaller::manifestData(host);
  const std::string text(data.begin(), data.end());
  EXPECT_EQ(text,
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://gkdnefaoblpmhcijkoapgnbdmelfhcji/\"\n"
            "  ],\n"
            "  \"description\": \"Velloran\",\n"
            "  \"name\": \"app.corbelwick.velloran\",\n"
            "  \"path\": \"/Applications/My Apps/Velloran.app/Contents/Helpers/velloran-host\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
}

TEST_F(HostManifestTest, NoBrowserInstalledWritesAndLogsNothing) {
  EXPECT_TRUE(installedNames().empty());
  // Not even the support folder itself is created when no browser folder exists.
  EXPECT_FALSE(fs::exists(support()));
  EXPECT_EQ(testsupport::messages(capture.records()), std::vector<std::string>{});
}

TEST_F(HostManifestTest, WritesIntoNestedAndBlankContainingFoldersThatExist) {
  // Two of these user-data folders are nested, and one of the nested ones contains a blank.
  for (const std::string name : {"Google Chrome", "Arc", "Vivaldi"}) {
    fs::create_directories(support() / browserNamed(name).userDataFolder);
  }
  EXPECT_EQ(installedNames(), (std::vector<std::string>{"Google Chrome", "Arc", "Vivaldi"}));
  const auto expected = HostManifestInstaller::manifestData(host);
  for (const std::string name : {"Google Chrome", "Arc", "Vivaldi"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFile(manifestOf(name)), std::string(expected.begin(), expected.end()));
    // Masking with 0777 drops the file-type bits, leaving the permissions: owner read/write, group
    // and others read.
    struct stat status {};
    ASSERT_EQ(::stat(manifestOf(name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
  }
  // The hosts folder was created inside the nested user-data folder rather than at its first
  // component.
  EXPECT_TRUE(fs::is_directory(support() / "Arc" / "User Data" / "NativeMessagingHosts"));
  EXPECT_FALSE(fs::exists(support() / "Chromium"));
  EXPECT_EQ(testsupport::messages(capture.records()), std::vector<std::string>{});
}

TEST_F(HostManifestTest, AnExistingManifestIsReplacedAsAWhole) {
  writeFile(manifestOf("Brave"), std::string(10'000, 'x'));  // longer than the new manifest
  writeFile(manifestOf("Brave").parent_path() / "other.json", "{}");
  // Writing the stale manifest created this browser's folders, so it is the only browser
  // installed.
  EXPECT_EQ(installedNames(), std::vector<std::string>{"Brave"});
  const auto manifest = nlohmann::json::parse(readFile(manifestOf("Brave")));
  EXPECT_EQ(manifest["path"], host.path());
  // Other files in the hosts folder survive the replacement.
  EXPECT_EQ(readFile(manifestOf("Brave").parent_path() / "other.json"), "{}");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(manifestOf("Brave").parent_path()),
                          fs::directory_iterator()),
            2);
}

TEST_F(HostManifestTest, AFileWhereAFolderBelongsFailsForThatBrowserOnly) {
  // A plain file as Chromium's user-data folder, and one as Edge's NativeMessagingHosts folder.
  writeFile(support() / "Chromium", "not a folder");
  // A plain file stands where this browser's hosts folder should be created.
  writeFile(support() / "Microsoft Edge" / "NativeMessagingHosts", "not a folder");
  fs::create_directories(support() / "Vivaldi");
  // The two failures don't stop the third browser from being installed.
  EXPECT_EQ(installedNames(), std::vector<std::string>{"Vivaldi"});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(testsupport::messages(records));
  // The message carries the full path of the folder it tried to create and the system error text.
  EXPECT_EQ(records[0].message, "Can't install the host for Chromium: Creating " +
                                    (support() / "Chromium" / "NativeMessagingHosts").string() +
                                    ": Not a directory");
  // Only the prefix of the second message is pinned, not its error text.
  EXPECT_TRUE(records[1].message.starts_with("Can't install the host for Microsoft Edge: "))
      << records[1].message;
  // Both failures are logged at error level.
  for (const auto& record : records) EXPECT_EQ(record.level, LogLevel::error);
}

TEST_F(HostManifestTest, AHostPathThatIsNoTextWritesNoManifestAndLogsOnce) {
  fs::create_directories(support() / "Vivaldi");
  // The byte 0xFF never occurs in UTF-8, so this path can't be encoded as JSON text.
  host = URL::fileURL("/Applications/Vell\xff.app/Contents/Helpers/velloran-host");
  // Nothing is installed even though one browser's folder exists.
  EXPECT_TRUE(installedNames().empty());
  EXPECT_FALSE(fs::exists(manifestOf("Vivaldi")));
  const auto records = capture.records();
  // The encoding failure is logged once, not once per browser.
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(testsupport::messages(records));
  EXPECT_TRUE(records[0].message.starts_with("Can't encode the host manifest: "))
      << records[0].message;
}

}  // namespace
}  // namespace velloran
