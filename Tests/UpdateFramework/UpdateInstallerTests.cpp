#include "Platform/UpdateFramework/UpdateInstaller.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <map>

#include "Platform/Foundation/PropertyListSerialization.hpp"
#include "Platform/UpdateFramework/StandardUpdaterController.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"
#include "Tests/UpdateFramework/UpdateFixture.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using securitytests::SigningWorld;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

constexpr const char* kIdentifier = "app.corbelwick.velloran";

// One entry of a hand-made archive.
struct Entry {
  std::string path;
  std::string content;
  unsigned type = AE_IFREG;
  unsigned perm = 0644;
  std::string link;
};

// A gzip-compressed tar archive of the entries.
std::string tarOf(const std::vector<Entry>& entries, const fs::path& scratch) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_add_filter_gzip(writer);
  archive_write_open_filename(writer, scratch.c_str());
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_filetype(entry, item.type);
    archive_entry_set_perm(entry, item.perm);
    if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.link.c_str());
    if (item.type == AE_IFREG)
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    archive_write_header(writer, entry);
    if (item.type == AE_IFREG) archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return readFile(scratch);
}

// Every file under `folder` (hidden ones included) with its content; links as "-> target".
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = readFile(entry.path());
    } else {
      files[name] = "/";
    }
  }
  return files;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string signatureOf(const std::string& bytes, const SecretKey& key) {
  const auto signature =
      key.sign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return base64(signature);
}

// How the new build is made, signed, packed and served.
struct Build {
  std::string version = "35";
  std::string identifier = kIdentifier;
  std::string bundleIdentifier = kIdentifier;
  // Team A when true, team B otherwise; unsigned when `signedBy` is false.
  bool teamA = true;
  bool signedBy = true;
  std::vector<Entry> extra = {};
};

class UpdateInstallerTest : public ::testing::Test {
 public:
  fs::path applications() const { return root.path() / "Applications"; }
  fs::path installed() const { return applications() / "Velloran.app"; }

  // An app bundle at `bundle` of `build`, whose executable holds `content`.
  static void makeBundle(const SigningWorld& world, const fs::path& bundle, const Build& build,
                         const std::string& content) {
    const PlistValue info = PlistValue::Dictionary{{"CFBundleIdentifier", build.bundleIdentifier},
                                                   {"CFBundleExecutable", "Velloran"},
                                                   {"CFBundleVersion", build.version}};
    const auto plist = PropertyListSerialization::data(info, PropertyListFormat::xml);
    writeFile(bundle / "Contents" / "Info.plist", std::string(plist->begin(), plist->end()));
    const fs::path executable = bundle / "Contents" / "MacOS" / "Velloran";
    writeFile(executable, "#!/bin/sh\necho " + content + "\n");
    fs::permissions(executable, fs::perms(0755));
    writeFile(bundle / "Contents" / "Resources" / "notes.txt", content);
    if (build.signedBy) {
      CodeSignature::signFile(executable, build.identifier,
                              build.teamA ? world.teamA() : world.teamB(),
                              build.teamA ? world.certificateA() : world.certificateB());
    }
  }

  void SetUp() override { makeBundle(world, installed(), Build{.version = "34"}, "old build"); }

  std::string archiveOf(const Build& build) { return archiveOf(world, root.path(), build); }

  // The archive of a new build, as a tar of its files.
  static std::string archiveOf(const SigningWorld& world, const fs::path& scratch,
                               const Build& build) {
    const fs::path staging = scratch / "staging";
    fs::remove_all(staging);
    makeBundle(world, staging / "Velloran.app", build, "new build");
    std::vector<Entry> entries;
    for (const auto& file : fs::recursive_directory_iterator(staging)) {
      const auto name = file.path().lexically_relative(staging).string();
      if (file.is_directory()) {
        entries.push_back({name, "", AE_IFDIR, 0755, ""});
      } else {
        const auto perm = static_cast<unsigned>(fs::status(file.path()).permissions()) & 07777;
        entries.push_back({name, readFile(file.path()), AE_IFREG, perm, ""});
      }
    }
    entries.insert(entries.end(), build.extra.begin(), build.extra.end());
    return tarOf(entries, scratch / "scratch.tar.gz");
  }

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
  SecretKey updateKey = SecretKey::generate();
  SecretKey otherKey = SecretKey::generate();
  testsupport::ScopedEnvironment noProxy{"no_proxy", "*"};
  testing::FeedServer server;
};

TEST_F(UpdateInstallerTest, AGoodUpdateReplacesTheInstalledApp) {
  const auto archive = archiveOf(Build{
      .extra = {{"Velloran.app/Contents/Resources/current", "", AE_IFLNK, 0777, "notes.txt"}}});
  server.serve("/Velloran.tar.gz", archive);
  const auto result =
      UpdateInstaller::install(request(signatureOf(archive, updateKey), archive.size()), {});
  ASSERT_TRUE(std::holds_alternative<fs::path>(result))
      << std::get<UpdateError>(result).description;
  EXPECT_EQ(std::get<fs::path>(result), installed() / "Contents" / "MacOS" / "Velloran");
  // The new bundle in place, the old one gone, nothing left over beside it.
  const auto files = snapshot(applications());
  EXPECT_EQ(files.at("Velloran.app/Contents/Resources/notes.txt"), "new build");
  EXPECT_EQ(files.at("Velloran.app/Contents/Resources/current"), "-> notes.txt");
  for (const auto& [name, content] : files) EXPECT_TRUE(name.starts_with("Velloran.app")) << name;
  EXPECT_EQ(fs::status(std::get<fs::path>(result)).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST_F(UpdateInstallerTest, RefusalsLeaveTheInstalledAppUntouched) {
  struct Case {
    const char* name;
    Build build;
    // Changes the archive after it was signed, or what the server sends.
    std::function<void(std::string& served)> tamper;
    bool signWithOtherKey;
    std::int64_t lengthChange;
    UpdateError::Code code;
  };
  const Entry escape{"../escaped.txt", "out", AE_IFREG, 0644, ""};
  const Entry absolute{"/tmp/velloran-absolute.txt", "out", AE_IFREG, 0644, ""};
  const Entry linkOut{"Velloran.app/Contents/out", "", AE_IFLNK, 0777, "../../.."};
  const Entry fifo{"Velloran.app/pipe", "", AE_IFIFO, 0644, ""};
  const Entry secondApp{"Other.app/Contents/Info.plist", "x", AE_IFREG, 0644, ""};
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
  };
  const auto before = snapshot(applications());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto archive = archiveOf(c.build);
    const auto signature = signatureOf(archive, c.signWithOtherKey ? otherKey : updateKey);
    std::string served = archive;
    if (c.tamper) c.tamper(served);
    const auto length =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(archive.size()) + c.lengthChange);
    server.serve("/Velloran.tar.gz", served);
    const auto result = UpdateInstaller::install(request(signature, length), {});
    ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
    EXPECT_EQ(std::get<UpdateError>(result).code, c.code)
        << std::get<UpdateError>(result).description;
    EXPECT_FALSE(std::get<UpdateError>(result).description.empty());
    EXPECT_EQ(snapshot(applications()), before);
  }
  EXPECT_FALSE(fs::exists(root.path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/velloran-absolute.txt"));
}

TEST_F(UpdateInstallerTest, AnAppReachedThroughALinkIsUpdated) {
  const fs::path link = root.path() / "Linked";
  fs::create_directory_symlink(applications(), link);
  const auto archive = archiveOf(Build{});
  server.serve("/Velloran.tar.gz", archive);
  auto throughLink = request(signatureOf(archive, updateKey), archive.size());
  throughLink.bundlePath = link / "Velloran.app";
  const auto result = UpdateInstaller::install(throughLink, {});
  ASSERT_TRUE(std::holds_alternative<fs::path>(result))
      << std::get<UpdateError>(result).description;
  EXPECT_EQ(readFile(installed() / "Contents" / "Resources" / "notes.txt"), "new build");
}

TEST_F(UpdateInstallerTest, SetIDBitsAreDropped) {
  const Entry setuid{"Velloran.app/Contents/MacOS/helper", "x", AE_IFREG, 06777, ""};
  const auto archive = archiveOf(Build{.extra = {setuid}});
  server.serve("/Velloran.tar.gz", archive);
  const auto result =
      UpdateInstaller::install(request(signatureOf(archive, updateKey), archive.size()), {});
  ASSERT_TRUE(std::holds_alternative<fs::path>(result))
      << std::get<UpdateError>(result).description;
  struct stat status {};
  ASSERT_EQ(::stat((installed() / "Contents" / "MacOS" / "helper").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(UpdateInstallerTest, OnlyAnAppBundleIsEverReplaced) {
  const auto archive = archiveOf(Build{});
  server.serve("/Velloran.tar.gz", archive);
  auto bare = request(signatureOf(archive, updateKey), archive.size());
  bare.bundlePath = installed() / "Contents" / "MacOS";
  const auto before = snapshot(applications());
  const auto result = UpdateInstaller::install(bare, {});
  ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
  EXPECT_EQ(std::get<UpdateError>(result).code, UpdateError::configuration);
  EXPECT_EQ(server.requests("/Velloran.tar.gz"), 0);
  EXPECT_EQ(snapshot(applications()), before);
}

// The controller's side of installing: the choice in its window, the relaunch, the error alert.
class ControllerInstallTest : public testing::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    fs::create_directories(applications);
    UpdateInstallerTest::makeBundle(world, installedApp, Build{.version = "34"}, "old build");
    info.insert_or_assign(std::string(UpdaterSettings::publicKeyKey),
                          base64(updateKey.publicKey().bytes));
  }

  UpdaterHost signedHost() {
    auto result = host();
    result.bundlePath = installedApp;
    result.signature = SigningInformation{kIdentifier, "TEAMA"};
    return result;
  }

  // A feed whose one release is an archive of `build`, signed with the update key.
  void publish(const Build& build) {
    const auto archive = UpdateInstallerTest::archiveOf(world, folder.path(), build);
    server.serve("/Velloran.tar.gz", archive);
    server.serve("/feed.xml", testing::feedOf({{.version = "35",
                                                .displayVersion = "1.3",
                                                .url = server.url("/Velloran.tar.gz"),
                                                .length = archive.size(),
                                                .signature = signatureOf(archive, updateKey)}}));
  }

  void checkAndInstall(StandardUpdaterController& controller) {
    controller.checkForUpdates();
    ASSERT_TRUE(settle([&] { return ui->updateReply != nullptr; }));
    ui->answer(UpdateUserInterface::Choice::install);
    loop->drain();
    EXPECT_TRUE(controller.sessionInProgress());
    ASSERT_TRUE(settle([&] { return !relaunched.empty() || ui->alertReply != nullptr; }));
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
  EXPECT_EQ(relaunched, std::vector<fs::path>{installedApp / "Contents" / "MacOS" / "Velloran"});
  EXPECT_EQ(readFile(installedApp / "Contents" / "Resources" / "notes.txt"), "new build");
  EXPECT_EQ(delegates.calls.back(), "sessionWillFinish");
  EXPECT_FALSE(controller.sessionInProgress());
}

TEST_F(ControllerInstallTest, ARefusedUpdateIsReportedInAnAlert) {
  publish(Build{.teamA = false});
  StandardUpdaterController controller(false, delegates, delegates, signedHost());
  checkAndInstall(controller);
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(ui->shown.back(), "error The update can't be installed code 7");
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
  EXPECT_EQ(server.requests("/Velloran.tar.gz"), 0);
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(readFile(installedApp / "Contents" / "Resources" / "notes.txt"), "old build");
}

}  // namespace
}  // namespace velloran
