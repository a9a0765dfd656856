/*
 * Tests AppService, which writes, reads and removes a desktop autostart entry named after its
 * identifier under the configuration folder. Each fixture instance points XDG_CONFIG_HOME at a
 * temporary folder and creates an executable script that is never run. The tests register and
 * unregister services, edit entries the way desktop settings would, and read back status and
 * errors. Exec values are parsed with execArguments, so each path must come back as exactly one
 * argument. Errors are compared by their ServiceManagementError code through errorOf.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ServiceManagement/AppService.hpp"
#include "Platform/ServiceManagement/AutostartEntry.hpp"
#include "Platform/ServiceManagement/ServiceManagementError.hpp"
#include "Tests/ServiceManagement/ExecValueReader.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
using Status = AppService::Status;
using Code = ServiceManagementError::Code;

// Also names the entry file, which is this identifier followed by .desktop in the autostart
// folder.
constexpr const char* kIdentifier = "app.corbelwick.velloran";

// An executable file (never run) at `path`.
void makeExecutable(const fs::path& path) {
  writeFile(path, "#!/bin/sh\n");
  // owner_all gives the owner read, write and execute; the execute bit is what sets it apart from
  // the plain file the notFound test makes without one.
  fs::permissions(path, fs::perms::owner_all);
}

// The value of the entry's one Exec line; fails the test when there isn't exactly one.
std::string execLine(const std::string& entry) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < entry.size()) {
    const auto end = entry.find('\n', start);
    // When no newline follows, end is npos and substr takes the rest, so a last line without a
    // newline is still seen.
    const std::string line = entry.substr(start, end - start);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    if (line.rfind("Exec=", 0) == 0) {
      EXPECT_FALSE(found) << "two Exec lines in:\n" << entry;
      // The value is everything after the five characters of Exec=.
      found = line.substr(5);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_TRUE(found) << "no Exec line in:\n" << entry;
  // Returns empty when there's no Exec line, after the expectation has already failed the test.
  return found.value_or("");
}

// Returns the code of a thrown ServiceManagementError, or none when the call returns; any such
// error must carry a description, and other exceptions pass through.
std::optional<Code> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ServiceManagementError& error) {
    EXPECT_FALSE(error.description().empty());
    return error.code();
  }
  return std::nullopt;
}

class AppServiceTest : public testing::Test {
 protected:
  fs::path autostart() const { return config_.path() / "autostart"; }
  fs::path entry() const { return autostart() / (std::string(kIdentifier) + ".desktop"); }
  AppService service(std::optional<fs::path> executable) const {
    return AppService(kIdentifier, "Velloran", std::move(executable));
  }
  AppService app() const { return service(executable_); }

  TemporaryFolder config_;
  TemporaryFolder programs_;
  // Members initialize in declaration order: config_ must exist before its path goes into
  // XDG_CONFIG_HOME, and programs_ before executable_ is created inside it.
  ScopedEnvironment configHome_{"XDG_CONFIG_HOME", config_.path().string()};
  // Built on construction under a bundle-like path, so every test starts with a startable
  // executable.
  fs::path executable_ = [this] {
    const fs::path path = programs_.path() / "Velloran.app/Contents/MacOS/Velloran";
    makeExecutable(path);
    return path;
  }();
};

TEST_F(AppServiceTest, RegisterWritesAnEntryThatStartsTheExecutable) {
  const AppService service = app();
  // The entry path is known before registering; no entry exists yet, so status is notRegistered.
  EXPECT_EQ(service.entryPath(), entry());
  EXPECT_EQ(service.status(), Status::notRegistered);

  service.registerService();

  EXPECT_EQ(service.status(), Status::enabled);
  const std::string text = readFile(entry());
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Velloran\n"), std::string::npos) << text;
  EXPECT_EQ(testsupport::execArguments(execLine(text)),
            std::vector<std::string>{executable_.string()});
  // Written in one piece: nothing but the entry is left in the folder.
  std::vector<fs::path> files;
  for (const auto& file : fs::directory_iterator(autostart())) files.push_back(file.path());
  EXPECT_EQ(files, std::vector<fs::path>{entry()});
  // Mode 0644: owner read and write, everyone else read only.
  EXPECT_EQ(fs::status(entry()).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
}

TEST_F(AppServiceTest, RegisteringAgainWritesThePresentPath) {
  app().registerService();
  const fs::path moved = programs_.path() / "Elsewhere/Velloran.app/Contents/MacOS/Velloran";
  makeExecutable(moved);

  // Registering from another path rewrites the existing entry rather than failing.
  service(moved).registerService();

  EXPECT_EQ(service(moved).status(), Status::enabled);
  EXPECT_EQ(testsupport::execArguments(execLine(readFile(entry()))),
            std::vector<std::string>{moved.string()});
}

TEST_F(AppServiceTest, UnregisterRemovesTheEntryAndFailsWithoutOne) {
  const AppService service = app();
  EXPECT_EQ(errorOf([&] { service.unregisterService(); }), Code::notRegistered);
  // Unregistering without an entry must not create the autostart folder along the way.
  EXPECT_FALSE(fs::exists(autostart())) << "a failed removal made the folder";

  service.registerService();
  EXPECT_EQ(errorOf([&] { service.unregisterService(); }), std::nullopt);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(service.status(), Status::notRegistered);
  // A second removal fails again, so unregistering is not idempotent.
  EXPECT_EQ(errorOf([&] { service.unregisterService(); }), Code::notRegistered);
}

// What the desktop's settings may have done to the entry, and how the app reads it.
TEST_F(AppServiceTest, StatusOfEntriesTheDesktopEdited) {
  struct Case {
    const char* description;
    std::string extra;
    Status expected;
  };
  // Blanks around the equals sign and a trailing CR are tolerated, and the last value of a key
  // wins. Comments, other groups, localized keys and non-boolean values are ignored; a hidden or
  // switched-off entry reads as requiresApproval.
  const std::vector<Case> cases{
      {"untouched", "", Status::enabled},
      {"hidden (deleted in the settings)", "Hidden=true\n", Status::requiresApproval},
      {"switched off (GNOME)", "X-GNOME-Autostart-enabled=false\n", Status::requiresApproval},
      {"switched off as a number", "X-GNOME-Autostart-enabled=0\n", Status::requiresApproval},
      {"blanks around the equals sign", "Hidden = true\n", Status::requiresApproval},
      {"Windows line ends", "Hidden=true\r\n", Status::requiresApproval},
      {"switched on again", "X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n",
       Status::enabled},
      {"explicitly on", "Hidden=false\nX-GNOME-Autostart-enabled=true\n", Status::enabled},
      {"a comment", "# Hidden=true\n", Status::enabled},
      {"another group", "[Desktop Action New]\nHidden=true\n", Status::enabled},
      {"a localized key", "Hidden[de]=true\n", Status::enabled},
      {"not a boolean", "Hidden=yes\n", Status::enabled},
  };
  for (const Case& c : cases) {
    app().registerService();
    // Appending puts the extra lines after the entry's own keys, so a group header among them
    // starts a new group.
    writeFile(entry(), readFile(entry()) + c.extra);
    EXPECT_EQ(app().status(), c.expected) << c.description;
    // Removing the entry lets the next case register from scratch.
    fs::remove(entry());
  }
}

TEST_F(AppServiceTest, RegisteringAnEntryTheDesktopSwitchedOffLeavesItToTheUser) {
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    app().registerService();
    writeFile(entry(), readFile(entry()) + off);
    const std::string before = readFile(entry());

    // Registering again must not undo a choice made in the settings, so it fails and leaves the
    // file as it was.
    EXPECT_EQ(errorOf([&] { app().registerService(); }), Code::switchedOffInSettings) << off;

    EXPECT_EQ(readFile(entry()), before) << off;
    EXPECT_EQ(app().status(), Status::requiresApproval) << off;
    // The app may still take its own entry away.
    app().unregisterService();
    EXPECT_EQ(app().status(), Status::notRegistered) << off;
  }
}

TEST_F(AppServiceTest, WithoutAStartableExecutableTheItemIsNotFound) {
  const fs::path plain = programs_.path() / "not-executable";
  writeFile(plain, "data");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // No path, a missing one, a folder and a relative path are all not startable.
  const std::vector<std::optional<fs::path>> executables{
      std::nullopt, programs_.path() / "missing", programs_.path(),
      fs::path("Velloran.app/Contents/MacOS/Velloran")};
  // Root may execute anything with any execute bit, but not a file with none.
  std::vector<std::optional<fs::path>> all = executables;
  all.push_back(plain);
  for (const auto& executable : all) {
    const std::string name = executable ? executable->string() : "(none)";
    EXPECT_EQ(service(executable).status(), Status::notFound) << name;
    EXPECT_EQ(errorOf([&] { service(executable).registerService(); }), Code::notFound) << name;
    // A refused registration writes no entry.
    EXPECT_FALSE(fs::exists(entry())) << name;
  }
  // An entry left by an earlier copy of the app changes nothing.
  app().registerService();
  // Status depends on the service's own executable, not only on whether an entry exists.
  EXPECT_EQ(service(std::nullopt).status(), Status::notFound);
}

// No path, however awkward, starts anything but the one program with no arguments.
TEST_F(AppServiceTest, AwkwardPathsStayOneArgument) {
  // Thirty folder names mixing blanks, quotes, shell and field-code characters, backslashes,
  // control whitespace, leading dashes and bytes above 127.
  const std::vector<std::string> folders{
      "with space", "quote\"d",  "it's",        "$HOME",      "${PATH}",
      "`id`",       "$(id)",     "back\\slash", "\\\\server", "trailing\\",
      "100%f",      "%%u",       "%",           "semi;colon", "a&b|c",
      "new\nline",  "tab\there", "cr\rhere",    "#hash",      "~tilde",
      "star*?",     "<in>out",   "(paren)",     " lead",      "end ",
      "-e",         "x=y",       "\\$x",        "\\\"",       "\xC3\xBCml\xC3\xA4ut \xE9\x9F\xB3"};
  for (const std::string& folder : folders) {
    const fs::path executable = programs_.path() / folder / "Velloran";
    makeExecutable(executable);
    service(executable).registerService();
    const std::string exec = execLine(readFile(entry()));
    // Whatever escaping the entry uses, the strict desktop-style reader must recover exactly the
    // path as one argument; an unreadable value gives none and fails.
    EXPECT_EQ(testsupport::execArguments(exec), std::vector<std::string>{executable.string()})
        << "folder " << testing::PrintToString(folder) << " gave Exec=" << exec;
    EXPECT_EQ(exec.find('\n'), std::string::npos);
  }
}

TEST_F(AppServiceTest, PathsTheEntryCannotCarryAreRefused) {
  for (const std::string folder : {"\xFF\xFE", "bell\x07", "del\x7F", "esc\x1B[0m"}) {
    const fs::path executable = programs_.path() / folder / "Velloran";
    makeExecutable(executable);
    // Such a path is refused up front with invalidExecutablePath, and no entry is written.
    EXPECT_EQ(errorOf([&] { service(executable).registerService(); }), Code::invalidExecutablePath)
        << testing::PrintToString(folder);
    EXPECT_FALSE(fs::exists(entry()));
  }
}

TEST_F(AppServiceTest, UnwritableFolderIsAnError) {
  // A file where the folder should be stops everyone, root included.
  writeFile(autostart(), "not a folder");
  // With a file where the folder should be, the write fails with fileSystem, and status and
  // unregister both see no entry.
  EXPECT_EQ(errorOf([&] { app().registerService(); }), Code::fileSystem);
  EXPECT_EQ(app().status(), Status::notRegistered);
  EXPECT_EQ(errorOf([&] { app().unregisterService(); }), Code::notRegistered);
  fs::remove(autostart());

  // An entry that is a folder can be neither replaced nor removed.
  fs::create_directories(entry());
  // A folder at the entry path doesn't count as a registered entry.
  EXPECT_EQ(app().status(), Status::notRegistered);
  EXPECT_EQ(errorOf([&] { app().registerService(); }), Code::fileSystem);
  EXPECT_EQ(errorOf([&] { app().unregisterService(); }), Code::fileSystem);
}

TEST_F(AppServiceTest, ReadOnlyFolderIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directories(autostart());
  // Read and search only (0500), so the folder can be listed but not written.
  fs::permissions(autostart(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(errorOf([&] { app().registerService(); }), Code::fileSystem);
  EXPECT_EQ(app().status(), Status::notRegistered);
  // Gives write access back, which removing the folder's contents needs.
  fs::permissions(autostart(), fs::perms::owner_all);
}

TEST_F(AppServiceTest, TheEntryFollowsTheConfigurationFolder) {
  TemporaryFolder home;
  {
    ScopedEnvironment homeVariable("HOME", home.path().string());
    // With XDG_CONFIG_HOME unset, the entry falls back to .config/autostart under HOME.
    ScopedEnvironment unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(app().entryPath(),
              home.path() / ".config/autostart" / (std::string(kIdentifier) + ".desktop"));
    ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/config");
    // A relative XDG_CONFIG_HOME is ignored in favour of the same HOME fallback.
    EXPECT_EQ(app().entryPath().parent_path(), home.path() / ".config/autostart");
  }
  // Once the scoped variables are gone, the fixture's configuration folder applies again.
  EXPECT_EQ(app().entryPath(), entry());
}

TEST_F(AppServiceTest, MainAppServiceIsThisProgram) {
  const AppService main = AppService::mainAppService();
  // This test program has no identifier of its own.
  EXPECT_EQ(main.entryPath(), entry());
  EXPECT_EQ(main.status(), Status::notRegistered);
  main.registerService();
  EXPECT_EQ(main.status(), Status::enabled);
  char self[4096] = {};
  // The buffer starts zeroed and readlink gets one byte less than its size, so the path read stays
  // terminated.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(testsupport::execArguments(execLine(readFile(entry()))),
            std::vector<std::string>{self});
}

TEST(AppServiceIdentifierTest, OnlyIdentifiersThatNameAFile) {
  // Refused: empty, a leading dot, a parent step or slash, a space, and a letter outside ASCII.
  for (const char* bad : {"", ".hidden", "../escape", "a/b", "with space", "é"}) {
    EXPECT_THROW(AppService(bad, "Velloran", std::nullopt), std::invalid_argument) << bad;
  }
  // Letters, digits, dots, a hyphen and an underscore are accepted.
  EXPECT_NO_THROW(AppService("app.corbelwick.velloran-2_b", "Velloran", std::nullopt));
}

TEST(AutostartEntryTest, NamesAreEscaped) {
  // The leading space becomes \s, the backslash \\, the newline \n and the tab \t, giving
  // Name=\sVel\\lo\nran\t.
  const std::string text = autostart::entryText(" Vel\\lo\nran\t", "\"/x\"");
  EXPECT_NE(text.find("\nName=\\sVel\\\\lo\\nran\\t\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace velloran
