#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Security/CodeSignature.hpp"
#include "Platform/Security/SecretKey.hpp"
#include "Platform/Security/SigningInformation.hpp"
#include "Platform/Security/TeamCertificate.hpp"
#include "Platform/Security/TrustAnchor.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran::securitytests {

namespace fs = std::filesystem;
using testsupport::Environment;
using testsupport::environmentWith;
using testsupport::ProgramResult;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::ScopedEnvironment;
using testsupport::spawnProgram;
using testsupport::TemporaryFolder;
using testsupport::waitForExit;
using testsupport::writeFile;

// A small signing world: a trusted anchor (made the anchor in force through the override
// variable), a foreign anchor, and teams with keys and certificates.
class SigningWorld {
 public:
  SigningWorld()
      : anchor_(SecretKey::generate()),
        foreignAnchor_(SecretKey::generate()),
        teamA_(SecretKey::generate()),
        teamB_(SecretKey::generate()),
        certificateA_(TeamCertificate::issue("TEAMA", teamA_.publicKey(), anchor_)),
        certificateB_(TeamCertificate::issue("TEAMB", teamB_.publicKey(), anchor_)),
        // Same team name and key as team A, but vouched for by an anchor nobody trusts.
        foreignCertificateA_(TeamCertificate::issue("TEAMA", teamA_.publicKey(), foreignAnchor_)) {
    anchor_.publicKey().writeFile(anchorFile());
  }

  const fs::path& folder() const { return folder_.path(); }
  fs::path anchorFile() const { return folder_.path() / "anchor.public"; }

  const SecretKey& teamA() const { return teamA_; }
  const SecretKey& teamB() const { return teamB_; }
  const TeamCertificate& certificateA() const { return certificateA_; }
  const TeamCertificate& certificateB() const { return certificateB_; }
  const TeamCertificate& foreignCertificateA() const { return foreignCertificateA_; }

  // A copy of `original` at `name` in the world's folder, signed unless `key` is null.
  fs::path copySigned(const fs::path& original, const std::string& name,
                      const std::string& identifier, const SecretKey* key,
                      const TeamCertificate* certificate) const {
    const fs::path copy = folder_.path() / name;
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    if (key != nullptr) CodeSignature::signFile(copy, identifier, *key, *certificate);
    return copy;
  }

 private:
  TemporaryFolder folder_;
  SecretKey anchor_;
  SecretKey foreignAnchor_;
  SecretKey teamA_;
  SecretKey teamB_;
  TeamCertificate certificateA_;
  TeamCertificate certificateB_;
  TeamCertificate foreignCertificateA_;
  ScopedEnvironment trusted_{TrustAnchor::overrideVariable, anchorFile().string()};
};

// Whether the file has stood unchanged long enough (a second, and a little) for a server that
// checks peers to remember it once it has verified it.
inline bool hasSettled(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return false;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_ctim.tv_sec) +
          std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
  return std::chrono::system_clock::now() - changed > std::chrono::milliseconds(1100);
}

// One way of signing a program or file: what reading its signature gives, and whether it
// satisfies the requirement of team "TEAMA" and the identifier the cases were made for.
struct SigningCase {
  const char* name;
  std::string identifier;
  const SecretKey* key;
  const TeamCertificate* certificate;
  std::optional<SigningInformation> information;
  bool satisfies;
};

// Signed by the required team with the required identifier, by another team of the anchor, with
// `otherIdentifier`, under a foreign anchor, and not at all: only the first satisfies.
inline std::vector<SigningCase> signingCases(const SigningWorld& world,
                                             const std::string& identifier,
                                             const std::string& otherIdentifier) {
  return {
      {"same team and identifier", identifier, &world.teamA(), &world.certificateA(),
       SigningInformation{identifier, "TEAMA"}, true},
      {"another team of the anchor", identifier, &world.teamB(), &world.certificateB(),
       SigningInformation{identifier, "TEAMB"}, false},
      {"another identifier", otherIdentifier, &world.teamA(), &world.certificateA(),
       SigningInformation{otherIdentifier, "TEAMA"}, false},
      {"certificate of a foreign anchor", identifier, &world.teamA(), &world.foreignCertificateA(),
       std::nullopt, false},
      {"unsigned", identifier, nullptr, nullptr, std::nullopt, false},
  };
}

}  // namespace velloran::securitytests
