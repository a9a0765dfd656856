/*
 * Tests the signing tool by running it as a separate program on files in a fresh temporary folder
 * for each test. The first test makes an anchor key pair, then a team key and a certificate the
 * anchor issues, then signs a copy of the probe program. That probe, pointed at the test's anchor,
 * must report the identifier and team it was signed with. The second test feeds the tool bad
 * commands and checks that each refusal exits with the expected status, writes only to the error
 * stream and reveals no secret. It also checks that no new file appears and that no existing file
 * changes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Platform/Security/PublicKey.hpp"
#include "Platform/Security/TeamCertificate.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"

namespace velloran {
namespace {

using namespace securitytests;

// Keeps the permission bits together with the setuid, setgid and sticky bits; a failed stat gives
// 0, so a missing file fails the mode checks instead of stopping the test.
unsigned modeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

ProgramResult codesign(const std::vector<std::string>& arguments) {
  return runProgram(VELLORAN_CODESIGN_TOOL, arguments);
}

class CodesignToolTests : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return folder_.path() / name; }

  // Runs the tool, which must succeed silently.
  void succeed(const std::vector<std::string>& arguments) const {
    // Any output at all, even on status 0, fails the test; on a bad status the error stream is
    // printed with it.
    const auto result = codesign(arguments);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "");
  }

  TemporaryFolder folder_;
};

TEST_F(CodesignToolTests, MakesAnAnchorAndATeamAndSignsAProgramTheyVouchFor) {
  succeed({"make-anchor", path("anchor.secret"), path("anchor.public")});
  // The secret key is readable by its owner only, while the public key is readable by all.
  EXPECT_EQ(modeOf(path("anchor.secret")), 0600u);
  EXPECT_EQ(modeOf(path("anchor.public")), 0644u);
  const auto anchor = PublicKey::readFile(path("anchor.public"));
  ASSERT_TRUE(anchor.has_value());

  succeed(
      {"make-team", path("anchor.secret"), "TEAMT", path("team.secret"), path("team.certificate")});
  EXPECT_EQ(modeOf(path("team.secret")), 0600u);
  const auto certificate = TeamCertificate::readFile(path("team.certificate"));
  EXPECT_EQ(certificate.teamIdentifier, "TEAMT");
  EXPECT_TRUE(certificate.isIssuedBy(*anchor));

  const auto program = path("program");
  // The signing happens on a copy, so the built probe stays untouched for other tests.
  fs::copy_file(VELLORAN_SECURITY_PROBE, program);
  succeed({"sign", path("team.secret"), path("team.certificate"), "org.example.signed", program});
  // The override variable makes the probe trust this test's anchor, and "self" asks it to print
  // its own identifier and team.
  const auto result = runProgram(program, {"self"},
                                 {{TrustAnchor::overrideVariable, path("anchor.public").string()}});
  EXPECT_EQ(result.output, "org.example.signed TEAMT\n");
}

TEST_F(CodesignToolTests, RefusesWithoutReplacingFilesOrShowingSecrets) {
  succeed({"make-anchor", path("anchor.secret"), path("anchor.public")});
  succeed(
      {"make-team", path("anchor.secret"), "TEAMT", path("team.secret"), path("team.certificate")});
  const std::string anchorSecret = readFile(path("anchor.secret"));
  const std::string teamSecret = readFile(path("team.secret"));
  // This file holds the same key as anchor.secret but is group-readable, so its case can fail only
  // because of the file's mode.
  fs::copy_file(path("anchor.secret"), path("shared.secret"));
  fs::permissions(path("shared.secret"), fs::perms::group_read, fs::perm_options::add);
  writeFile(path("program"), "a program");

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
  };
  // Status 1 is for well-formed commands the tool refuses, and status 2 is for usage errors: no
  // command, an unknown one, or too few arguments.
  const std::vector<Case> cases = {
      {"anchor over existing files", {"make-anchor", path("anchor.secret"), path("new.public")}, 1},
      {"team over existing files",
       {"make-team", path("anchor.secret"), "TEAMU", path("new.secret"), path("team.certificate")},
       1},
      {"anchor key open to the group",
       {"make-team", path("shared.secret"), "TEAMU", path("new.secret"), path("new.certificate")},
       1},
      {"invalid team identifier",
       {"make-team", path("anchor.secret"), "TEAM U", path("new.secret"), path("new.certificate")},
       1},
      {"certificate for a secret key",
       {"sign", path("team.secret"), path("anchor.secret"), "org.example.signed", path("program")},
       1},
      {"anchor key for the team key",
       {"sign", path("anchor.secret"), path("team.certificate"), "org.example.signed",
        path("program")},
       1},
      {"no command", {}, 2},
      {"unknown command", {"verify", path("program")}, 2},
      {"too few arguments", {"sign", path("team.secret"), path("program")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = codesign(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(result.errors.empty());
    for (const auto& secret : {anchorSecret, teamSecret}) {
      // Only a 16-character prefix of each secret file is searched for in the error text.
      EXPECT_EQ(result.errors.find(secret.substr(0, 16)), std::string::npos);
    }
    // These checks run after every case, so a command that wrote one file before failing is caught
    // at that case.
    EXPECT_FALSE(fs::exists(path("new.public")));
    EXPECT_FALSE(fs::exists(path("new.secret")));
    EXPECT_FALSE(fs::exists(path("new.certificate")));
  }
  // After all cases, the existing files must still hold exactly the same bytes.
  EXPECT_EQ(readFile(path("anchor.secret")), anchorSecret);
  EXPECT_EQ(readFile(path("team.secret")), teamSecret);
  EXPECT_EQ(readFile(path("program")), "a program");
}

}  // namespace
}  // namespace velloran
