/*
 * Tests the installer end to end. tarOf and zipWithoutModesOf build archives by hand with
 * libarchive. makeBundle and archiveOf make app bundles signed through a SigningWorld, and a
 * loopback FeedServer serves them to UpdateInstaller::install. The resulting InstalledUpdate is
 * kept or reverted, or the UpdateError's code is matched against the expected refusal. snapshot
 * records the applications folder before and after, so refusals and cancels can be shown to change
 * nothing. ControllerInstallTest drives StandardUpdaterController on the fixture's manual run
 * loop, through the choice, the download, the relaunch and the error alerts; PostGate holds worker
 * threads at the run loop to show that a cancel never waits for them. The last test covers
 * UpdaterHost::startProgram's wait for a started program.
 */
#include "Platform/UpdateFramework/UpdateInstaller.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Foundation/PropertyListSerialization.hpp"
#include "Platform/Security/FileDescriptor.hpp"
#include "Platform/UpdateFramework/StandardUpdaterController.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"
#include "Tests/Support/ProcessRestrictions.hpp"
#include "Tests/UpdateFramework/UpdateFixture.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using securitytests::SigningWorld;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// The identifier required of the installed app's bundle and signature. Requests require it with
// team "TEAMA".
constexpr const char* kIdentifier = "app.corbelwick.velloran";
// The identifier the helper is signed as by default. It differs from kIdentifier, and "helper
// signed as the app" shows that a helper signed under the app's identifier is refused.
constexpr const char* kHostIdentifier = "app.corbelwick.velloran.host";

// One entry of a hand-made archive.
struct Entry {
  std::string path;
  std::string content;
  // A libarchive AE_IF* file type; regular files get a size and data, links a target.
  unsigned type = AE_IFREG;
  unsigned perm = 0644;
  // The link target, used only when type is AE_IFLNK.
  std::string link;
  // A file of this many zero bytes after its content: a large file that packs small.
  std::uint64_t zeros = 0;
};

// A tar archive of the entries, compressed with gzip, or with zstd when it holds zeros (zstd packs
// gigabytes of them in moments).
std::string tarOf(const std::vector<Entry>& entries, const fs::path& scratch) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  if (std::ranges::any_of(entries, [](const Entry& entry) { return entry.zeros > 0; })) {
    archive_write_add_filter_zstd(writer);
  } else {
    archive_write_add_filter_gzip(writer);
  }
  archive_write_open_filename(writer, scratch.c_str());
  // A 1 MiB block of zeros, written as often as needed, so a huge entry never needs a buffer of
  // its own size. For example, 3 GiB of zeros is written as 3072 blocks.
  const std::string zeros(1 << 20, '\0');
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_filetype(entry, item.type);
    archive_entry_set_perm(entry, item.perm);
    if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.link.c_str());
    if (item.type == AE_IFREG)
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size() + item.zeros));
    archive_write_header(writer, entry);
    if (item.type == AE_IFREG) archive_write_data(writer, item.content.data(), item.content.size());
    for (std::uint64_t left = item.zeros; left > 0;) {
      const auto chunk = std::min<std::uint64_t>(left, zeros.size());
      archive_write_data(writer, zeros.data(), chunk);
      left -= chunk;
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  // The archive is written to `scratch` and read back, so each call overwrites that file.
  return readFile(scratch);
}

// A zip archive of the entries as a system without Unix modes writes it: every entry says it was
// made on MS-DOS, and only folders carry an attribute.
std::string zipWithoutModesOf(const std::vector<Entry>& entries, const fs::path& scratch) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_open_filename(writer, scratch.c_str());
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    // A trailing slash marks a folder in a zip entry's name; the patching loop below tells folders
    // from files by it.
    archive_entry_set_pathname(entry, (item.path + (item.type == AE_IFDIR ? "/" : "")).c_str());
    archive_entry_set_filetype(entry, item.type);
    archive_entry_set_perm(entry, item.perm);
    archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  std::string zip = readFile(scratch);
  // Each central directory header: "made by" at 4 (its high byte the system, 0 for MS-DOS), the
  // name's length at 28, the external attributes at 38 and the name at 46.
  for (auto at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    // The name's length is stored as two little-endian bytes at offset 28.
    const auto nameLength =
        static_cast<unsigned char>(zip[at + 28]) | static_cast<unsigned char>(zip[at + 29]) << 8;
    const bool folder = zip[at + 46 + nameLength - 1] == '/';
    // Clears the high byte of "made by" (offset 5), naming MS-DOS as the system, so a reader takes
    // no Unix mode from the external attributes.
    zip[at + 5] = 0;
    // Overwrites the four attribute bytes: folders keep only the folder attribute and files get
    // none. No Unix permission bits are left, which the "zip without Unix modes" refusal relies
    // on.
    zip.replace(at + 38, 4, std::string{folder ? '\x10' : '\0', 0, 0, 0});
  }
  return zip;
}

// Every file under `folder` (hidden ones included) with its content; links as "-> target".
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // The iterator does not follow links, so a link to a folder is recorded as a link and its target
  // is not walked twice.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = readFile(entry.path());
    } else {
      // Anything neither a link nor a regular file, such as a folder, is recorded as "/". This way
      // the map also captures empty folders and the layout.
      files[name] = "/";
    }
  }
  return files;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // ENCODED_LEN includes the terminating NUL, so the string is trimmed to strlen after encoding.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The enclosure signature the installer checks: `key` signs the archive's exact bytes, and the
// result is given in base64 as the feed carries it.
std::string signatureOf(const std::string& bytes, const SecretKey& key) {
  const auto signature =
      key.sign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return base64(signature);
}

// Folders in `folder` that their owner may not write to, with files in them: "locked" (0555)
// holding "inner" (0500), and "sealed" (0000).
void makeReadOnlyFolders(const fs::path& folder) {
  // The files are written first, since the folders can no longer be written once their modes are
  // set.
  writeFile(folder / "locked" / "inner" / "file.txt", "x");
  writeFile(folder / "sealed" / "file.txt", "x");
  fs::permissions(folder / "locked" / "inner", fs::perms(0500));
  fs::permissions(folder / "locked", fs::perms(0555));
  fs::permissions(folder / "sealed", fs::perms(0));
}

// How the new build is made, signed, packed and served.
struct Build {
  std::string version = "35";
  std::string identifier = kIdentifier;
  // Goes into Info.plist as CFBundleIdentifier, while `identifier` is what the executable is
  // signed as. "another app" and "signed as another program" change each one alone.
  std::string bundleIdentifier = kIdentifier;
  // Team A when true, team B otherwise; unsigned when `signedBy` is false.
  bool teamA = true;
  bool signedBy = true;
  std::vector<Entry> extra = {};
  // The helper program in "Contents/Helpers", signed as `helperIdentifier` (none: unsigned).
  std::string helperName = "velloran-host";
  std::optional<std::string> helperIdentifier = kHostIdentifier;
  bool helperTeamA = true;
  // Modes set on the written files; archiveOf copies them into the archive.
  unsigned executableMode = 0755;
  unsigned helperMode = 0755;
  // Packed as a zip without Unix modes rather than a tar.
  bool zip = false;
  // What the main executable's script does; it prints the build's content when none is given.
  std::optional<std::string> program = std::nullopt;
};

class UpdateInstallerTest : public ::testing::Test {
 public:
  fs::path applications() const { return root.path() / "Applications"; }
  fs::path installed() const { return applications() / "Velloran.app"; }

  // An app bundle at `bundle` of `build`, whose executable holds `content`.
  static void makeBundle(const SigningWorld& world, const fs::path& bundle, const Build& build,
                         const std::string& content) {
    // The version becomes CFBundleVersion. The "not newer" case sets it to "34", equal to the
    // running build, and is refused.
    const PlistValue info = PlistValue::Dictionary{{"CFBundleIdentifier", build.bundleIdentifier},
                                                   {"CFBundleExecutable", "Velloran"},
                                                   {"CFBundleVersion", build.version}};
    const auto plist = PropertyListSerialization::data(info, PropertyListFormat::xml);
    writeFile(bundle / "Contents" / "Info.plist", std::string(plist->begin(), plist->end()));
    const fs::path executable = bundle / "Contents" / "MacOS" / "Velloran";
    // The executable is a shell script that by default echoes `content`, so running it shows which
    // build is in place.
    writeFile(executable, "#!/bin/sh\n" + build.program.value_or("echo " + content) + "\n");
    fs::permissions(executable, fs::perms(build.executableMode));
    // notes.txt also holds `content`; the tests read it to tell the old build from the new.
    writeFile(bundle / "Contents" / "Resources" / "notes.txt", content);
    const auto sign = [&](const fs::path& program, const std::string& identifier, bool teamA) {
      CodeSignature::signFile(program, identifier, teamA ? world.teamA() : world.teamB(),
                              teamA ? world.certificateA() : world.certificateB());
    };
    // Only the executable and the helper are signed; Info.plist and notes.txt are not.
    if (build.signedBy) sign(executable, build.identifier, build.teamA);
    const fs::path helper = bundle / "Contents" / "Helpers" / build.helperName;
    writeFile(helper, "#!/bin/sh\necho host of the " + content + "\n");
    fs::permissions(helper, fs::perms(build.helperMode));
    if (build.helperIdentifier) sign(helper, *build.helperIdentifier, build.helperTeamA);
  }

  // Every test starts with build "34", "old build", installed. That matches the running build "34"
  // that request() names.
  void SetUp() override { makeBundle(world, installed(), Build{.version = "34"}, "old build"); }

  std::string archiveOf(const Build& build) { return archiveOf(world, root.path(), build); }

  // The archive of a new build, as a tar of its files.
  static std::string archiveOf(const SigningWorld& world, const fs::path& scratch,
                               const Build& build) {
    // Staging is cleared first, because one test may call archiveOf several times with the same
    // scratch folder.
    const fs::path staging = scratch / "staging";
    fs::remove_all(staging);
    makeBundle(world, staging / "Velloran.app", build, "new build");
    std::vector<Entry> entries;
    for (const auto& file : fs::recursive_directory_iterator(staging)) {
      const auto name = file.path().lexically_relative(staging).string();
      if (file.is_directory()) {
        entries.push_back({name, "", AE_IFDIR, 0755, ""});
      } else {
        // Files keep their on-disk mode bits, so executableMode and helperMode reach the archive;
        // folders are always packed as 0755.
        const auto perm = static_cast<unsigned>(fs::status(file.path()).permissions()) & 07777;
        entries.push_back({name, readFile(file.path()), AE_IFREG, perm, ""});
      }
    }
    // Extra entries follow the bundle's own, in the order given. The link cases rely on this
    // order: for example, "up" precedes "b" in "link through an earlier link".
    entries.insert(entries.end(), build.extra.begin(), build.extra.end());
    return build.zip ? zipWithoutModesOf(entries, scratch / "scratch.zip")
                     : tarOf(entries, scratch / "scratch.tar.gz");
  }

  // The announced length is the caller's, so a case can announce a size other than what is served.
  // The request requires kIdentifier with team "TEAMA" and names "34" as the running build.
  UpdateInstallRequest request(const std::string& signature, std::uint64_t length) {
    UpdateItem item;
    item.version = "35";
    item.displayVersion = "1.3";
    item.enclosure = {server.url("/Velloran.tar.gz"), length, signature};
    return UpdateInstallRequest{.item = item,
                                .bundlePath = installed(),
                                .publicKey = updateKey.publicKey(),
                                .requiredSignature = {kIdentifier, "TEAMA"},
                                .runningBuild = "34",
                                .limits = {}};
  }

  TemporaryFolder root;
  SigningWorld world;
  // updateKey signs good archives; otherKey signs only the "signed with another key" case.
  SecretKey updateKey = SecretKey::generate();
  SecretKey otherKey = SecretKey::generate();
  // Requests to the loopback server go direct, whatever proxy the environment sets.
  testsupport::ScopedEnvironment noProxy{"no_proxy", "*"};
  testing::FeedServer server;
};

TEST_F(UpdateInstallerTest, AGoodUpdateReplacesTheInstalledApp) {
  // The extra links stay inside the bundle, some through other links. Contents/latest leads to
  // Resources/again, then to ../up/current, that is Contents/up/current. Since up resolves to
  // Contents/Resources, that is Contents/Resources/current, which leads to notes.txt. Reading
  // latest must therefore give "new build".
  const auto archive = archiveOf(Build{
      .extra = {{"Velloran.app/Contents/Resources/current", "", AE_IFLNK, 0777, "notes.txt"},
                {"Velloran.app/Contents/latest", "", AE_IFLNK, 0777, "Resources/again"},
                {"Velloran.app/Contents/Resources/again", "", AE_IFLNK, 0777, "../up/current"},
                {"Velloran.app/Contents/up", "", AE_IFLNK, 0777, "../Contents/Resources"}}});
  server.serve("/Velloran.tar.gz", archive);
  auto result =
      UpdateInstaller::install(request(signatureOf(archive, updateKey), archive.size()), {});
  ASSERT_TRUE(std::holds_alternative<InstalledUpdate>(result))
      << std::get<UpdateError>(result).description;
  auto& update = std::get<InstalledUpdate>(result);
  EXPECT_EQ(update.executable(), installed() / "Contents" / "MacOS" / "Velloran");
  // Commits the update; dropping the InstalledUpdate without keep() puts the old app back, as the
  // next test shows.
  update.keep();
  // The new bundle in place, the old one gone, nothing left over beside it.
  const auto files = snapshot(applications());
  EXPECT_EQ(files.at("Velloran.app/Contents/Resources/notes.txt"), "new build");
  EXPECT_EQ(files.at("Velloran.app/Contents/Resources/current"), "-> notes.txt");
  EXPECT_EQ(readFile(installed() / "Contents" / "latest"), "new build");
  // Every name starts with "Velloran.app", so no work folder or old copy remains beside the app.
  for (const auto& [name, content] : files) EXPECT_TRUE(name.starts_with("Velloran.app")) << name;
  EXPECT_EQ(fs::status(update.executable()).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST_F(UpdateInstallerTest, UntilTheNewAppIsKeptThePreviousOneCanGoBack) {
  const auto archive = archiveOf(Build{});
  server.serve("/Velloran.tar.gz", archive);
  const auto before = snapshot(applications());
  // The first pass reverts explicitly and expects no error; the second drops the InstalledUpdate
  // undecided. Both must restore the exact snapshot.
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped undecided" : "reverted");
    {
      auto result =
          UpdateInstaller::install(request(signatureOf(archive, updateKey), archive.size()), {});
      ASSERT_TRUE(std::holds_alternative<InstalledUpdate>(result))
          << std::get<UpdateError>(result).description;
      EXPECT_EQ(readFile(installed() / "Contents" / "Resources" / "notes.txt"), "new build");
      if (!dropped) {
        EXPECT_EQ(std::get<InstalledUpdate>(result).revert(), std::nullopt);
      }
    }
    EXPECT_EQ(snapshot(applications()), before);
  }
}

TEST_F(UpdateInstallerTest, RefusalsLeaveTheInstalledAppUntouched) {
  struct Case {
    const char* name;
    Build build;
    // Changes the archive after it was signed, or what the server sends.
    std::function<void(std::string& served)> tamper;
    bool signWithOtherKey;
    // Added to the archive's real size to give the announced length.
    std::int64_t lengthChange;
    UpdateError::Code code;
  };
  const Entry escape{"../escaped.txt", "out", AE_IFREG, 0644, ""};
  const Entry absolute{"/tmp/velloran-absolute.txt", "out", AE_IFREG, 0644, ""};
  const Entry linkOut{"Velloran.app/Contents/out", "", AE_IFLNK, 0777, "../../.."};
  const Entry fifo{"Velloran.app/pipe", "", AE_IFIFO, 0644, ""};
  const Entry secondApp{"Other.app/Contents/Info.plist", "x", AE_IFREG, 0644, ""};
  const Entry programLink{"Velloran.app/Contents/MacOS/run", "", AE_IFLNK, 0777, "Velloran"};
  const Entry programFolder{"Velloran.app/Contents/Helpers/tools", "", AE_IFDIR, 0755, ""};
  const auto link = [](const char* path, const char* target) {
    return Entry{std::string("Velloran.app/Contents/") + path, "", AE_IFLNK, 0777, target};
  };
  // Flipping one bit keeps the size, so only the signature check can catch it.
  const auto flipLastByte = [](std::string& served) { served.back() ^= 1; };
  const Case cases[] = {
      {"tampered archive", Build{}, flipLastByte, false, 0, UpdateError::archiveSignature},
      {"signed with another key", Build{}, nullptr, true, 0, UpdateError::archiveSignature},
      {"truncated download", Build{}, [](std::string& s) { s.pop_back(); }, false, 0,
       UpdateError::download},
      {"oversized download", Build{}, [](std::string& s) { s += "extra"; }, false, 0,
       UpdateError::download},
      {"announced larger than any update", Build{}, nullptr, false,
       static_cast<std::int64_t>(UpdateInstaller::maxArchiveSize), UpdateError::download},
      {"app signed by another team", Build{.teamA = false}, nullptr, false, 0,
       UpdateError::codeSignature},
      {"app signed as another program", Build{.identifier = "app.corbelwick.velloran.host"},
       nullptr, false, 0, UpdateError::codeSignature},
      {"app not signed", Build{.signedBy = false}, nullptr, false, 0, UpdateError::codeSignature},
      {"another app", Build{.bundleIdentifier = "org.example.other"}, nullptr, false, 0,
       UpdateError::codeSignature},
      {"not newer", Build{.version = "34"}, nullptr, false, 0, UpdateError::codeSignature},
      {"entry outside the folder", Build{.extra = {escape}}, nullptr, false, 0,
       UpdateError::unpack},
      {"absolute entry", Build{.extra = {absolute}}, nullptr, false, 0, UpdateError::unpack},
      {"link pointing outside", Build{.extra = {linkOut}}, nullptr, false, 0, UpdateError::unpack},
      {"pipe", Build{.extra = {fifo}}, nullptr, false, 0, UpdateError::unpack},
      {"two apps", Build{.extra = {secondApp}}, nullptr, false, 0, UpdateError::unpack},
      // Programs that could not run.
      {"zip without Unix modes", Build{.zip = true}, nullptr, false, 0, UpdateError::unpack},
      {"main executable not executable", Build{.executableMode = 0644}, nullptr, false, 0,
       UpdateError::unpack},
      {"helper not executable", Build{.helperMode = 0644}, nullptr, false, 0, UpdateError::unpack},
      {"a program that is a link", Build{.extra = {programLink}}, nullptr, false, 0,
       UpdateError::unpack},
      {"a program that is a folder", Build{.extra = {programFolder}}, nullptr, false, 0,
       UpdateError::unpack},
      // Every program signed as the installed app's.
      {"helper not signed", Build{.helperIdentifier = std::nullopt}, nullptr, false, 0,
       UpdateError::codeSignature},
      {"helper signed by another team", Build{.helperTeamA = false}, nullptr, false, 0,
       UpdateError::codeSignature},
      {"helper signed as the app", Build{.helperIdentifier = kIdentifier}, nullptr, false, 0,
       UpdateError::codeSignature},
      {"a program the installed app lacks", Build{.helperName = "velloran-tool"}, nullptr, false, 0,
       UpdateError::codeSignature},
      // Links judged by where they lead from their own folder.
      {"link to the folder holding the app", Build{.extra = {link("a", "../..")}}, nullptr, false,
       0, UpdateError::unpack},
      {"link through an earlier link", Build{.extra = {link("up", ".."), link("b", "up/..")}},
       nullptr, false, 0, UpdateError::unpack},
      {"link through a later link", Build{.extra = {link("c", "d/.."), link("d", "..")}}, nullptr,
       false, 0, UpdateError::unpack},
      {"links in a loop", Build{.extra = {link("x", "y"), link("y", "x")}}, nullptr, false, 0,
       UpdateError::unpack},
  };
  // Taken once, so every case must leave the folder exactly as SetUp made it.
  const auto before = snapshot(applications());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto archive = archiveOf(c.build);
    const auto signature = signatureOf(archive, c.signWithOtherKey ? otherKey : updateKey);
    std::string served = archive;
    if (c.tamper) c.tamper(served);
    // The announced length is the real size plus lengthChange. For example, "announced larger than
    // any update" announces archive.size() + maxArchiveSize, which must be refused as a download
    // error. The truncated and oversized cases keep the real size, so the bytes served are one
    // short or five over.
    const auto length =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(archive.size()) + c.lengthChange);
    server.serve("/Velloran.tar.gz", served);
    const auto result = UpdateInstaller::install(request(signature, length), {});
    ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
    EXPECT_EQ(std::get<UpdateError>(result).code, c.code)
        << std::get<UpdateError>(result).description;
    // Every refusal carries a description for the alert.
    EXPECT_FALSE(std::get<UpdateError>(result).description.empty());
    EXPECT_EQ(snapshot(applications()), before);
  }
  // The escaping and absolute entries were never written outside the work folder.
  EXPECT_FALSE(fs::exists(root.path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/velloran-absolute.txt"));
}

TEST_F(UpdateInstallerTest, AnAppReachedThroughALinkIsUpdated) {
  const fs::path link = root.path() / "Linked";
  // bundlePath names the app through a linked folder; the new build must land in the real folder
  // behind the link.
  fs::create_directory_symlink(applications(), link);
  const auto archive = archiveOf(Build{});
  server.serve("/Velloran.tar.gz", archive);
  auto throughLink = request(signatureOf(archive, updateKey), archive.size());
  throughLink.bundlePath = link / "Velloran.app";
  auto result = UpdateInstaller::install(throughLink, {});
  ASSERT_TRUE(std::holds_alternative<InstalledUpdate>(result))
      << std::get<UpdateError>(result).description;
  std::get<InstalledUpdate>(result).keep();
  EXPECT_EQ(readFile(installed() / "Contents" / "Resources" / "notes.txt"), "new build");
}

TEST_F(UpdateInstallerTest, SetIDBitsAreDropped) {
  // The expected 0755 shows that the set-ID bits and the group and other write bits of 06777 are
  // all dropped.
  const Entry setuid{"Velloran.app/Contents/Resources/tool", "x", AE_IFREG, 06777, ""};
  const auto archive = archiveOf(Build{.extra = {setuid}});
  server.serve("/Velloran.tar.gz", archive);
  auto result =
      UpdateInstaller::install(request(signatureOf(archive, updateKey), archive.size()), {});
  ASSERT_TRUE(std::holds_alternative<InstalledUpdate>(result))
      << std::get<UpdateError>(result).description;
  std::get<InstalledUpdate>(result).keep();
  struct stat status {};
  ASSERT_EQ(::stat((installed() / "Contents" / "Resources" / "tool").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(UpdateInstallerTest, ADownloadThatTricklesEnds) {
  // At 20 bytes a second the stall rule never trips; the download's overall limit does.
  const auto archive = archiveOf(Build{});
  // One byte every 50 ms is 20 bytes a second.
  server.trickle("/Velloran.tar.gz", archive, std::chrono::milliseconds(50));
  auto slow = request(signatureOf(archive, updateKey), archive.size());
  // With a one-second floor, the download's overall limit ends this slow transfer well within the
  // 20-second wait below.
  slow.limits.downloadFloor = std::chrono::seconds(1);
  std::vector<std::uint64_t> received;
  slow.progress = [&](std::uint64_t bytes) { received.push_back(bytes); };
  const auto before = snapshot(applications());
  std::promise<std::variant<InstalledUpdate, UpdateError>> promise;
  auto future = promise.get_future();
  // The install runs on its own thread and hands its result through a promise, so the test can
  // bound its wait.
  std::jthread installing(
      [&](std::stop_token stop) { promise.set_value(UpdateInstaller::install(slow, stop)); });
  const bool ended = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Asks the worker to stop before the assertion, so a failed wait does not leave the jthread's
  // join waiting for the whole download.
  installing.request_stop();
  ASSERT_TRUE(ended) << "the download did not end";
  const auto result = future.get();
  ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
  EXPECT_EQ(std::get<UpdateError>(result).code, UpdateError::download);
  EXPECT_EQ(snapshot(applications()), before);
  // What arrived was told as it arrived.
  ASSERT_FALSE(received.empty());
  // Progress reports running totals, so they never decrease; the last is below the archive's size
  // since the download never finished.
  EXPECT_TRUE(std::ranges::is_sorted(received));
  EXPECT_LT(received.back(), archive.size());
  // A real archive of 1.5 MB gets minutes, not days.
  const auto limit = FetchLimits{}.downloadTimeout(1'500'000);
  EXPECT_GE(limit, std::chrono::minutes(5));
  EXPECT_LE(limit, std::chrono::minutes(15));
}

TEST_F(UpdateInstallerTest, ArchivesAreDownloadedOverHttpOrHttpsOnly) {
  // A local pipe that nobody writes to: reading it would wait for good, Cancel or not.
  const fs::path pipe = root.path() / "archive";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto before = snapshot(applications());
  // Both spellings must be refused, so the scheme check ignores case.
  for (const auto& url : {"file://" + pipe.string(), "FILE://" + pipe.string()}) {
    SCOPED_TRACE(url);
    // A well-formed but arbitrary signature; the download is refused before it would be checked.
    auto local = request(std::string(86, 'A') + "==", 1000);
    local.item.enclosure.url = url;
    std::promise<std::variant<InstalledUpdate, UpdateError>> promise;
    auto future = promise.get_future();
    std::jthread installing([&] { promise.set_value(UpdateInstaller::install(local, {})); });
    const bool ended = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // If the install is stuck reading the pipe, a writer is opened and closed so the reader sees
    // end of file. Without this, the jthread's join at the end of the loop body would wait for
    // good.
    if (!ended) testing::releasePipeReader(pipe);
    ASSERT_TRUE(ended) << "the download waited on a local pipe";
    const auto result = future.get();
    ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
    EXPECT_EQ(std::get<UpdateError>(result).code, UpdateError::download);
    EXPECT_EQ(snapshot(applications()), before);
  }
}

TEST_F(UpdateInstallerTest, ReadOnlyFoldersLeaveNoWorkFolderBehind) {
  const std::string resources = "Velloran.app/Contents/Resources/";
  const std::vector<Entry> readOnly = {
      {resources + "locked", "", AE_IFDIR, 0555, ""},
      {resources + "locked/inner", "", AE_IFDIR, 0500, ""},
      {resources + "locked/inner/file.txt", "x", AE_IFREG, 0444, ""},
      {resources + "sealed", "", AE_IFDIR, 0, ""},
      {resources + "sealed/file.txt", "x", AE_IFREG, 0644, ""},
  };
  // What is beside the app.
  const auto leftOver = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(applications())) {
      if (entry.path() != installed()) names.push_back(entry.path().filename().string());
    }
    return names;
  };
  {
    SCOPED_TRACE("refused after unpacking");
    // Version "34" is refused at the code signature check, after the read-only folders have been
    // unpacked. Even so, no work folder may remain.
    const auto archive = archiveOf(Build{.version = "34", .extra = readOnly});
    server.serve("/Velloran.tar.gz", archive);
    {
      const testsupport::HeldToFilePermissions held;
      const auto result =
          UpdateInstaller::install(request(signatureOf(archive, updateKey), archive.size()), {});
      ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
      EXPECT_EQ(std::get<UpdateError>(result).code, UpdateError::codeSignature);
    }
    EXPECT_EQ(leftOver(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("kept, over an app that holds them");
    // Now the installed app holds read-only folders, so the old copy moved aside must be removed
    // as well once the new one is kept.
    makeReadOnlyFolders(installed() / "Contents" / "Resources");
    const auto archive = archiveOf(Build{});
    server.serve("/Velloran.tar.gz", archive);
    {
      const testsupport::HeldToFilePermissions held;
      auto result =
          UpdateInstaller::install(request(signatureOf(archive, updateKey), archive.size()), {});
      ASSERT_TRUE(std::holds_alternative<InstalledUpdate>(result))
          << std::get<UpdateError>(result).description;
      std::get<InstalledUpdate>(result).keep();
    }
    EXPECT_EQ(leftOver(), std::vector<std::string>{});
    EXPECT_EQ(readFile(installed() / "Contents" / "Resources" / "notes.txt"), "new build");
  }
}

TEST_F(UpdateInstallerTest, StaleWorkFoldersWithReadOnlyFoldersAreRemoved) {
  // A work folder's name is a dot, the app's name, ".update-" and a suffix; the marker file inside
  // marks it as one.
  const fs::path stale = applications() / ".Velloran.app.update-r3adOn";
  writeFile(stale / UpdateInstaller::workFolderMarker, "");
  makeReadOnlyFolders(stale / "unpacked" / "Velloran.app" / "Contents" / "Resources");
  {
    const testsupport::HeldToFilePermissions held;
    // The returned count is the number of folders removed: here the one stale folder.
    EXPECT_EQ(UpdateInstaller::removeStaleWorkFolders(installed()), 1u);
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(installed()));
}

TEST_F(UpdateInstallerTest, AFolderSwappedInForAStaleOneKeepsItsFiles) {
  // Where others may rename folders (a group-writable folder without the sticky bit), another
  // folder may take a stale folder's name between its checks and its removal. Here the two swap
  // names all along, and a round is lost when the other folder loses a file.
  const fs::path stale = applications() / ".Velloran.app.update-sw4pd1";
  const fs::path other = applications() / "Other";
  // The other folder's files, under either name.
  const auto othersFiles = [&] {
    int count = 0;
    for (const auto& folder : {stale, other}) {
      std::error_code error;
      for (fs::recursive_directory_iterator at(folder, error), end; !error && at != end;
           at.increment(error)) {
        if (at->is_regular_file() && readFile(at->path()) == "mine") ++count;
      }
    }
    return count;
  };
  constexpr int rounds = 100;
  int raced = 0;
  int lost = 0;
  // At most ten times as many attempts as rounds. Only attempts in which a swap happened during
  // the removal count as rounds.
  for (int attempt = 0; raced < rounds && attempt < 10 * rounds; ++attempt) {
    writeFile(stale / UpdateInstaller::workFolderMarker, "");
    writeFile(stale / "unpacked" / "file", "left over");
    writeFile(other / "file", "mine");
    writeFile(other / "folder" / "file", "mine");
    std::atomic<int> swaps = 0;
    std::jthread swapping([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        ::renameat2(AT_FDCWD, stale.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        ++swaps;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (swaps == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const int before = swaps;
    UpdateInstaller::removeStaleWorkFolders(installed());
    const int during = swaps - before;
    swapping.request_stop();
    swapping.join();
    ASSERT_GT(before, 0) << "the folders were never swapped";
    // A removal during which nothing swapped tells nothing.
    if (during > 0) {
      ++raced;
      // The two "mine" files are counted under either name; fewer than two means the removal
      // deleted part of the other folder.
      if (othersFiles() != 2) ++lost;
    }
    // Both names are cleared before the next attempt rebuilds them.
    fs::remove_all(stale);
    fs::remove_all(other);
  }
  EXPECT_EQ(raced, rounds) << "the folders swapped during too few removals";
  EXPECT_EQ(lost, 0) << "the other folder lost files in " << lost << " of " << raced << " rounds";
}

TEST_F(UpdateInstallerTest, OnlyAnAppBundleIsEverReplaced) {
  const auto archive = archiveOf(Build{});
  server.serve("/Velloran.tar.gz", archive);
  auto bare = request(signatureOf(archive, updateKey), archive.size());
  // Contents/MacOS is not an app bundle. The request must fail with a configuration error before
  // the archive is ever requested.
  bare.bundlePath = installed() / "Contents" / "MacOS";
  const auto before = snapshot(applications());
  const auto result = UpdateInstaller::install(bare, {});
  ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
  EXPECT_EQ(std::get<UpdateError>(result).code, UpdateError::configuration);
  EXPECT_EQ(server.requests("/Velloran.tar.gz"), 0);
  EXPECT_EQ(snapshot(applications()), before);
}

// The descriptors of this process that any program it starts inherits: those above standard
// input, output and error without close-on-exec (such as the test's own runner leaves open).
std::set<int> inheritedByEveryChild() {
  std::set<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int descriptor = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(descriptor, F_GETFD);
    // A descriptor above standard error that lacks FD_CLOEXEC is passed on to every program this
    // process starts.
    if (descriptor > STDERR_FILENO && flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      open.insert(descriptor);
    }
  }
  return open;
}

// The controller's side of installing: the choice in its window, the relaunch, the error alert.
class ControllerInstallTest : public testing::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    fs::create_directories(applications);
    UpdateInstallerTest::makeBundle(world, installedApp, Build{.version = "34"}, "old build");
    // The installed app's Info.plist names the update key's public half in base64, so the
    // controller can check archives signed with updateKey.
    info.insert_or_assign(std::string(UpdaterSettings::publicKeyKey),
                          base64(updateKey.publicKey().bytes));
  }

  UpdaterHost signedHost() {
    auto result = host();
    result.bundlePath = installedApp;
    // With a bundle path and a required signature, the controller can build install requests;
    // without the signature it refuses, as a later test shows.
    result.signature = SigningInformation{kIdentifier, "TEAMA"};
    return result;
  }

  // The signed host with the live launch of the new version, patient for `patience`.
  UpdaterHost relaunchingHost(std::chrono::milliseconds patience) {
    auto result = signedHost();
    // `inheritable` is taken when the host is made, before any download connection exists.
    result.launch = [patience, inheritable = inheritedByEveryChild()](
                        const fs::path& executable,
                        std::stop_token stop) -> std::optional<std::string> {
      // The feed server accepts its connections without close-on-exec and closes one on its own
      // thread once the download has ended; until then a program started now would inherit it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Waits up to ten seconds for the inherited descriptors to return to that set, so the
      // started program inherits only what startProgram gives it.
      while (inheritedByEveryChild() != inheritable &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      auto started = UpdaterHost::startProgram(executable, patience, std::move(stop));
      if (auto* failure = std::get_if<std::string>(&started)) return *failure;
      // The new version of these tests ends once it has spoken.
      testsupport::waitForExit(std::get<pid_t>(started));
      return std::nullopt;
    };
    return result;
  }

  // A feed whose one release is an archive of `build`, signed with the update key; returns the
  // archive.
  std::string publish(const Build& build) {
    const auto archive = UpdateInstallerTest::archiveOf(world, folder.path(), build);
    server.serve("/Velloran.tar.gz", archive);
    // The feed's only release announces the archive's real length and its signature under
    // updateKey, so the install proceeds to the checks on the bundle.
    server.serve("/feed.xml", testing::feedOf({{.version = "35",
                                                .displayVersion = "1.3",
                                                .url = server.url("/Velloran.tar.gz"),
                                                .length = archive.size(),
                                                .signature = signatureOf(archive, updateKey)}}));
    return archive;
  }

  // An install request for the archive at `url`, as the controller would make it.
  UpdateInstallRequest request(const std::string& url) {
    UpdateItem item;
    item.version = "35";
    // A signature over the text "archive" with an announced length of 1000. These requests are
    // used where the download never completes, so neither value is checked.
    item.enclosure = {url, 1000, signatureOf("archive", updateKey)};
    return UpdateInstallRequest{
        item, installedApp, updateKey.publicKey(), {kIdentifier, "TEAMA"}, "34", {}};
  }

  // The names in the applications folder other than the app, sorted.
  std::vector<std::string> workFolders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(applications)) {
      if (entry.path() != installedApp) names.push_back(entry.path().filename().string());
    }
    // Sorted, so it can be compared with an expected list.
    std::ranges::sort(names);
    return names;
  }

  void checkAndInstall(StandardUpdaterController& controller) {
    controller.checkForUpdates();
    ASSERT_TRUE(settle([&] { return ui->updateReply != nullptr; }));
    ui->answer(UpdateUserInterface::Choice::install);
    // Runs the jobs the answer posted; the session stays in progress while the install runs on
    // another thread.
    loop->drain();
    EXPECT_TRUE(controller.sessionInProgress());
    // Waits until the controller has quit, which happens on success, or has shown an alert, which
    // happens on failure.
    ASSERT_TRUE(settle([&] { return quits != 0 || ui->alertReply != nullptr; }));
    loop->drain();
  }

  SigningWorld world;
  SecretKey updateKey = SecretKey::generate();
  fs::path applications = folder.path() / "Applications";
  fs::path installedApp = applications / "Velloran.app";
};

TEST_F(ControllerInstallTest, InstallingRelaunchesTheNewApp) {
  publish(Build{});
  StandardUpdaterController controller(false, delegates, delegates, signedHost());
  checkAndInstall(controller);
  // The new executable was launched once, at the installed path, and the app quit once.
  EXPECT_EQ(relaunched, std::vector<fs::path>{installedApp / "Contents" / "MacOS" / "Velloran"});
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(readFile(installedApp / "Contents" / "Resources" / "notes.txt"), "new build");
  EXPECT_EQ(delegates.calls.back(), "sessionWillFinish");
  EXPECT_FALSE(controller.sessionInProgress());
  EXPECT_EQ(workFolders(), std::vector<std::string>{});
}

TEST_F(ControllerInstallTest, ANewVersionThatCannotStartIsReplacedByThePreviousOne) {
  publish(Build{});
  const auto before = snapshot(applications);
  // The fixture's launch returns this failure, so the new version never starts.
  launchFailure = "Permission denied";
  StandardUpdaterController controller(false, delegates, delegates, signedHost());
  checkAndInstall(controller);
  EXPECT_EQ(relaunched.size(), 1u);
  // The app keeps running, as it was installed, and says why.
  EXPECT_EQ(quits, 0);
  // The folder matches its earlier snapshot, so the previous version was put back.
  EXPECT_EQ(snapshot(applications), before);
  EXPECT_EQ(ui->shown.back(), "error The update can't be installed code 8");
  // The session stays open until the error alert is acknowledged.
  EXPECT_TRUE(controller.sessionInProgress());
  ui->acknowledge();
  loop->drain();
  EXPECT_FALSE(controller.sessionInProgress());
}

// The previous version stays until the new one has said that it has started: one that ends at once
// (a library missing) or says nothing in time is replaced by the previous one, and the app runs on
// and says why. One that says so replaces it, having inherited that one descriptor alone.
TEST_F(ControllerInstallTest, ThePreviousVersionStaysUntilTheNewOneSaysItHasStarted) {
  using namespace std::chrono_literals;
  const fs::path report = folder.path() / "report.txt";
  const struct {
    const char* name;
    std::string program;
    std::chrono::milliseconds patience;
    // What the alert says went wrong; none when the new version starts.
    std::optional<std::string> failure;
  } cases[] = {
      {"ends at once", "exit 127", 60s, "it ended with status 127 before it had started"},
      {"says nothing", "exec sleep 600", 100ms, "it did not say that it had started in time"},
      {"says it has started", "exec '" RELAUNCH_PROBE "' '" + report.string() + "'", 60s,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case publishes a build whose executable runs its own program.
    publish(Build{.program = c.program});
    const auto before = snapshot(applications);
    // quits is reset, because the cases share the fixture.
    quits = 0;
    StandardUpdaterController controller(false, delegates, delegates, relaunchingHost(c.patience));
    checkAndInstall(controller);
    if (c.failure) {
      EXPECT_EQ(quits, 0);
      EXPECT_EQ(snapshot(applications), before) << "the previous version is gone";
      EXPECT_EQ(ui->shown.back(), "error The update can't be installed code 8");
      ASSERT_FALSE(ui->errors.empty());
      EXPECT_NE(ui->errors.back().find(*c.failure), std::string::npos) << ui->errors.back();
      ui->acknowledge();
      loop->drain();
      EXPECT_FALSE(controller.sessionInProgress());
      continue;
    }
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(readFile(installedApp / "Contents" / "Resources" / "notes.txt"), "new build");
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
    const std::string told = readFile(report);
    const auto named = told.find("named ");
    ASSERT_NE(named, std::string::npos) << told;
    // The number after "named ", up to the end of that line: the descriptor the probe was told
    // about.
    const std::string descriptor = told.substr(named + 6, told.find('\n', named) - named - 6);
    // Beside what every program this test starts inherits from it.
    std::set<int> expected = inheritedByEveryChild();
    expected.insert(std::stoi(descriptor));
    std::string inherited;
    for (const int each : expected) inherited += " " + std::to_string(each);
    EXPECT_EQ(told,
              "inherited" + inherited + "\nnamed " + descriptor + "\nafter open=0 variable=0\n");
  }
}

TEST_F(ControllerInstallTest, AnInstallShowsItsProgressAndCanBeCancelled) {
  const auto archive = publish(Build{});
  const auto before = snapshot(applications);
  // Announced in full, sent a byte at a time.
  server.trickle("/Velloran.tar.gz", archive, std::chrono::milliseconds(20));
  StandardUpdaterController controller(false, delegates, delegates, signedHost());
  controller.checkForUpdates();
  ASSERT_TRUE(settle([&] { return ui->updateReply != nullptr; }));
  ui->answer(UpdateUserInterface::Choice::install);
  // At least two reports, so that growth can be seen.
  ASSERT_TRUE(settle([&] { return ui->progress.size() >= 2; }));
  EXPECT_EQ(ui->shown.back(), "installing Velloran 1.3");
  EXPECT_LT(ui->progress.front().first, ui->progress.back().first);
  // The total shown is the announced archive size.
  EXPECT_EQ(ui->progress.back().second, archive.size());
  // Asking again brings the progress forward.
  controller.checkForUpdates();
  EXPECT_EQ(ui->broughtForward, 1);

  delegates.take();
  auto cancel = std::exchange(ui->cancelReply, nullptr);
  ASSERT_TRUE(cancel);
  cancel();
  loop->drain();
  // Cancel ends the session with only sessionWillFinish: no alert and no no-update report.
  EXPECT_EQ(delegates.take(), std::vector<std::string>{"sessionWillFinish"});
  EXPECT_FALSE(controller.sessionInProgress());
  // Waits for the work folder to go; the folder stays while the cancelled download is still
  // running.
  EXPECT_TRUE(settle([&] { return workFolders().empty(); })) << "the download went on";
  EXPECT_EQ(snapshot(applications), before);
  EXPECT_TRUE(relaunched.empty());
}

TEST_F(ControllerInstallTest, CancelStopsUnpacking) {
  // One file of 3 GiB, a few kilobytes packed.
  constexpr std::uint64_t size = std::uint64_t{3} << 30;
  // Where the large file appears inside a work folder.
  const fs::path large = fs::path("unpacked") / "Velloran.app" / "Contents" / "Resources" / "zeros";
  publish(Build{.extra = {Entry{.path = "Velloran.app/Contents/Resources/zeros",
                                .content = "",
                                .link = "",
                                .zeros = size}}});
  const auto before = snapshot(applications);
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<StandardUpdaterController>&)> then;
  };
  // After the cancel comes either a new check or the controller's destruction; in neither case may
  // unpacking run to its end.
  const Case cases[] = {
      {"the next check", [](auto& controller) { controller->checkForUpdates(); }},
      {"quitting", [](auto& controller) { controller.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller =
        std::make_unique<StandardUpdaterController>(false, delegates, delegates, signedHost());
    controller->checkForUpdates();
    ASSERT_TRUE(settle([&] { return ui->updateReply != nullptr; }));
    ui->answer(UpdateUserInterface::Choice::install);
    // Held open, so that its size can still be read once the install has removed it.
    FileDescriptor unpacking;
    ASSERT_TRUE(settle([&] {
      for (const auto& name : workFolders()) {
        // Opens the large file in any work folder. A descriptor held once unpacking reaches the
        // file lets its blocks be read after removal.
        unpacking = FileDescriptor(::open((applications / name / large).c_str(), O_RDONLY));
        if (unpacking.isValid()) return true;
      }
      return false;
    })) << "the large file was never unpacked";
    auto cancel = std::exchange(ui->cancelReply, nullptr);
    ASSERT_TRUE(cancel);
    cancel();
    loop->drain();
    c.then(controller);
    struct stat status {};
    ASSERT_TRUE(settle([&] {
      // A link count of zero means the file was removed, which is when the cancelled install has
      // cleaned up.
      return ::fstat(unpacking.get(), &status) == 0 && status.st_nlink == 0;
    })) << "the install never ended";
    // What was written: the file's size may have been set in full beforehand.
    EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, size)
        << "the whole archive was unpacked after Cancel";
    if (controller) {
      // The release is still offered, so the next check shows it again; "remind later" closes that
      // session.
      ASSERT_TRUE(settle([&] { return ui->updateReply != nullptr; })) << "no next check";
      ui->answer(UpdateUserInterface::Choice::remindLater);
      loop->drain();
    }
  }
  EXPECT_TRUE(settle([&] { return workFolders().empty(); }));
  EXPECT_EQ(snapshot(applications), before);
}

// Holds the threads that post to the main thread, but for the test's own, while it is closed.
class PostGate {
 public:
  void close() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // On the way into the main thread's queue: waits while the gate is closed, for at most twenty
  // seconds.
  void pass() {
    // The thread that made the gate, which is the test's own, always passes, so the test's posts
    // are never held.
    if (std::this_thread::get_id() == main_) return;
    std::unique_lock lock(mutex_);
    // The waiting thread is recorded before it waits, and every change wakes firstHeld and the
    // other waiters.
    held_.insert(std::this_thread::get_id());
    changed_.notify_all();
    // The wait gives up after twenty seconds, open or not, so a gate left closed cannot hang a
    // worker forever.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    held_.erase(std::this_thread::get_id());
    changed_.notify_all();
  }
  // The first thread that the gate holds, once there is one (within ten seconds).
  std::optional<std::thread::id> firstHeld() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_.empty(); })) {
      return std::nullopt;
    }
    // The set's first element in thread-ID order; with one held worker, that is the worker.
    return *held_.begin();
  }
  bool holds(std::thread::id thread) const {
    const std::lock_guard lock(mutex_);
    return held_.contains(thread);
  }
  bool holdsNone() const {
    const std::lock_guard lock(mutex_);
    return held_.empty();
  }

 private:
  // The ID of the thread that made the gate.
  const std::thread::id main_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::thread::id> held_;
  bool open_ = true;
};

TEST_F(ControllerInstallTest, NeitherTheNextCheckNorQuittingWaitsForACancelledInstall) {
  const auto archive = publish(Build{});
  server.trickle("/Velloran.tar.gz", archive, std::chrono::milliseconds(20));
  const auto before = snapshot(applications);
  auto gate = std::make_shared<PostGate>();
  auto gated = signedHost();
  // Every post from the controller first passes the gate, so a worker that posts progress while
  // the gate is closed stops there.
  gated.runLoop.post = [gate, post = gated.runLoop.post](std::function<void()> job) {
    gate->pass();
    post(std::move(job));
  };
  auto controller = std::make_unique<StandardUpdaterController>(false, delegates, delegates, gated);
  controller->checkForUpdates();
  ASSERT_TRUE(settle([&] { return ui->updateReply != nullptr; }));
  // Closed only once the update window is up, so the check's own posts were not held.
  gate->close();
  ui->answer(UpdateUserInterface::Choice::install);
  loop->drain();
  // The install's worker, held as it tells its progress: a worker busy for as long as the test
  // wants, Cancel or not.
  const auto installing = gate->firstHeld();
  ASSERT_TRUE(installing) << "the install told no progress";
  auto cancel = std::exchange(ui->cancelReply, nullptr);
  ASSERT_TRUE(cancel);
  cancel();
  loop->drain();
  EXPECT_FALSE(controller->sessionInProgress());

  controller->checkForUpdates();
  // The worker is still held, so the new check returned without waiting for it.
  EXPECT_TRUE(gate->holds(*installing)) << "the next check waited for the cancelled install";
  controller.reset();
  // The controller's destruction also returned while the worker was held.
  EXPECT_TRUE(gate->holds(*installing)) << "quitting waited for the cancelled install";

  // Once released, the worker finishes, and its work folder must then be removed.
  gate->open();
  EXPECT_TRUE(settle([&] { return gate->holdsNone() && workFolders().empty(); }));
  EXPECT_EQ(snapshot(applications), before);
}

TEST_F(ControllerInstallTest, WorkFoldersThatInstallsLeftAreRemovedAtTheNextStart) {
  publish(Build{});
  // This address is left stalled, so both installs below stay in their download.
  server.stall("/stalled.tar.gz");
  // An install cut off by the end of its process.
  const pid_t interrupted = testsupport::spawnProgram(
      UPDATE_INSTALL_PROBE, {installedApp.string(), server.url("/stalled.tar.gz")});
  ASSERT_GT(interrupted, 0);
  // The probe's install has started its download, and so has made its work folder, before it is
  // killed.
  const bool started = settle([&] { return server.requests("/stalled.tar.gz") == 1; });
  ::kill(interrupted, SIGKILL);
  testsupport::waitForExit(interrupted);
  ASSERT_TRUE(started) << "the interrupted install never downloaded";
  ASSERT_EQ(workFolders().size(), 1u);
  const fs::path left = applications / workFolders().front();

  // Look-alikes that no install of this app left, or that one still uses.
  const fs::path elsewhere = folder.path() / "elsewhere";
  // Look-alikes that must all survive: a copy outside the applications folder, another app's name,
  // a folder without the marker, a link to a marked folder, and a plain file.
  fs::copy(left, elsewhere, fs::copy_options::recursive);
  fs::copy(left, applications / ".Other.app.update-a1B2c3", fs::copy_options::recursive);
  fs::create_directory(applications / ".Velloran.app.update-nomark");
  fs::create_directory_symlink(elsewhere, applications / ".Velloran.app.update-linked");
  testsupport::writeFile(applications / ".Velloran.app.update-aFile1", "x");
  std::vector<std::string> kept = {".Other.app.update-a1B2c3", ".Velloran.app.update-nomark",
                                   ".Velloran.app.update-linked", ".Velloran.app.update-aFile1"};
  // Only when running as root can the test give a copy another owner; such a copy must be kept as
  // well.
  if (::geteuid() == 0) {
    const fs::path foreign = applications / ".Velloran.app.update-other1";
    fs::copy(left, foreign, fs::copy_options::recursive);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(".Velloran.app.update-other1");
  }
  // A second install in this process stalls in its download, keeping its own work folder in use.
  std::jthread running([&](std::stop_token stop) {
    UpdateInstaller::install(request(server.url("/stalled.tar.gz")), stop);
  });
  ASSERT_TRUE(settle([&] { return server.requests("/stalled.tar.gz") == 2; }));
  const auto inUse = workFolders();
  // Its folder is the new ".Velloran.app.update-" name that is neither the left folder nor a
  // look-alike.
  const auto stillRunning = std::ranges::find_if(inUse, [&](const std::string& name) {
    return name != left.filename().string() && name.starts_with(".Velloran.app.update-") &&
           std::ranges::find(kept, name) == kept.end();
  });
  ASSERT_NE(stillRunning, inUse.end());
  kept.push_back(*stillRunning);
  std::ranges::sort(kept);

  {
    StandardUpdaterController controller(false, delegates, delegates, signedHost());
    // Starting the updater removes work folders that earlier installs left.
    controller.startUpdater();
    EXPECT_TRUE(settle([&] { return !fs::exists(left); })) << "the left folder stayed";
  }
  // Only the left folder is gone; the look-alikes and the folder still in use remain.
  EXPECT_EQ(workFolders(), kept);
  // The linked folder's target was not entered, so its marker is still there.
  EXPECT_TRUE(fs::exists(elsewhere / UpdateInstaller::workFolderMarker));
  running.request_stop();
}

TEST_F(ControllerInstallTest, ARefusedUpdateIsReportedInAnAlert) {
  // A build signed by team B, while the request requires "TEAMA".
  publish(Build{.teamA = false});
  StandardUpdaterController controller(false, delegates, delegates, signedHost());
  checkAndInstall(controller);
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(ui->shown.back(), "error The update can't be installed code 7");
  // The alert is announced before it is shown; acknowledging it then reports modalAlertDidShow and
  // ends the session.
  EXPECT_EQ(delegates.take().back(), "modalAlertWillShow");
  ui->acknowledge();
  loop->drain();
  EXPECT_EQ(delegates.take(), (std::vector<std::string>{"modalAlertDidShow", "sessionWillFinish"}));
  EXPECT_EQ(readFile(installedApp / "Contents" / "Resources" / "notes.txt"), "old build");
}

TEST_F(ControllerInstallTest, WithoutAnUpdateKeyOrASignedAppNothingIsDownloaded) {
  publish(Build{});
  for (const bool keyMissing : {true, false}) {
    SCOPED_TRACE(keyMissing ? "no update key" : "the running app is not signed");
    auto unsignedHost = signedHost();
    // One pass removes the update key from Info.plist; the other drops the running app's
    // signature.
    if (keyMissing) {
      unsignedHost.infoDictionary.erase(std::string(UpdaterSettings::publicKeyKey));
    } else {
      unsignedHost.signature.reset();
    }
    StandardUpdaterController controller(false, delegates, delegates, unsignedHost);
    checkAndInstall(controller);
    EXPECT_EQ(ui->shown.back(), "error The update can't be installed code 1");
    ui->acknowledge();
    loop->drain();
  }
  // Neither pass requested the archive, so both refusals come before any download.
  EXPECT_EQ(server.requests("/Velloran.tar.gz"), 0);
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(readFile(installedApp / "Contents" / "Resources" / "notes.txt"), "old build");
}

// Starting a new version waits until it says that it has started; otherwise it says why not, and
// what it started no longer runs.
TEST(UpdaterHostTest, StartingAProgramWaitsUntilItSaysItHasStarted) {
  using namespace std::chrono_literals;
  TemporaryFolder folder;
  const auto script = [&](const std::string& name, const std::string& body, unsigned mode) {
    const fs::path program = folder.path() / name;
    writeFile(program, "#!/bin/sh\n" + body + "\n");
    fs::permissions(program, fs::perms(mode));
    return program;
  };
  const fs::path report = folder.path() / "report.txt";
  // A program that reports to `report`; startProgram returns its process ID once it says it has
  // started.
  const auto says = script("says", "exec '" RELAUNCH_PROBE "' '" + report.string() + "'", 0755);
  auto started = UpdaterHost::startProgram(says, 60s);
  ASSERT_TRUE(std::holds_alternative<pid_t>(started)) << std::get<std::string>(started);
  EXPECT_EQ(testsupport::waitForExit(std::get<pid_t>(started)), 0);

  const struct {
    const char* name;
    fs::path program;
    // The whole reason, where it is known.
    std::optional<std::string> reason;
  } failing[] = {
      {"ends first", script("ends", "exit 3", 0755),
       "it ended with status 3 before it had started"},
      {"ends by a signal", script("crashes", "kill -SEGV $$", 0755),
       "it ended by signal 11 before it had started"},
      {"not executable", script("plain", "exit 0", 0644), std::nullopt},
      {"missing", folder.path() / "missing", std::nullopt},
      {"a folder", folder.path(), std::nullopt},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    const auto failed = UpdaterHost::startProgram(c.program, 60s);
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_FALSE(std::get<std::string>(failed).empty());
    if (c.reason) {
      EXPECT_EQ(std::get<std::string>(failed), *c.reason);
    }
  }

  // A wait given up (the updater ends meanwhile) ends what it started.
  const fs::path pidFile = folder.path() / "pid";
  // The PID goes to a temporary file that is then renamed, so the test never reads a partly
  // written number.
  const auto hangs = script("hangs",
                            "echo $$ > '" + pidFile.string() + "'.new && mv '" + pidFile.string() +
                                "'.new '" + pidFile.string() + "' && exec sleep 600",
                            0755);
  std::stop_source stop;
  std::variant<pid_t, std::string> waited;
  // Waits with an hour's patience on another thread; only the stop request can end the wait.
  std::thread waiting([&] { waited = UpdaterHost::startProgram(hangs, 1h, stop.get_token()); });
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(pidFile)) << "the program did not start";
  const pid_t hanging = std::stoi(readFile(pidFile));
  stop.request_stop();
  waiting.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(waited));
  EXPECT_EQ(std::get<std::string>(waited), "the wait for it was given up");
  // A zero signal sent to the PID fails, so the started program no longer runs.
  EXPECT_NE(::kill(hanging, 0), 0) << "it still runs";
}

}  // namespace
}  // namespace velloran
