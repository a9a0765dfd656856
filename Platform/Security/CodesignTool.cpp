// velloran-codesign: makes the keys of a trust anchor and of a team, and signs executables.
//
//   velloran-codesign make-anchor <anchor secret key> <anchor public key>
//   velloran-codesign make-team <anchor secret key> <team identifier> <team secret key>
//                               <team certificate>
//   velloran-codesign sign <team secret key> <team certificate> <identifier> <executable>
//
// Secret key files are created with mode 0600; no file is ever replaced, and no secret is ever
// printed.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Security/CodeSignature.hpp"
#include "Platform/Security/CodeSigningError.hpp"
#include "Platform/Security/SecretKey.hpp"
#include "Platform/Security/TeamCertificate.hpp"

namespace {

using namespace velloran;

constexpr const char* kUsage =
    "usage:\n"
    "  velloran-codesign make-anchor <anchor secret key> <anchor public key>\n"
    "  velloran-codesign make-team <anchor secret key> <team identifier> <team secret key> "
    "<team certificate>\n"
    "  velloran-codesign sign <team secret key> <team certificate> <identifier> <executable>\n";

// Key pairs are written as two files; checking both first leaves no half-made pair behind.
void requireNew(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() !=
        std::filesystem::file_type::not_found) {
      throw CodeSigningError(path + " already exists; it is never replaced");
    }
  }
}

int run(const std::vector<std::string>& arguments) {
  const std::string command = arguments.empty() ? std::string() : arguments[0];
  if (command == "make-anchor" && arguments.size() == 3) {
    requireNew({arguments[1], arguments[2]});
    const auto anchor = SecretKey::generate();
    anchor.writeFile(arguments[1]);
    anchor.publicKey().writeFile(arguments[2]);
    return 0;
  }
  if (command == "make-team" && arguments.size() == 5) {
    requireNew({arguments[3], arguments[4]});
    const auto anchor = SecretKey::readFile(arguments[1]);
    const auto team = SecretKey::generate();
    const auto certificate = TeamCertificate::issue(arguments[2], team.publicKey(), anchor);
    team.writeFile(arguments[3]);
    certificate.writeFile(arguments[4]);
    return 0;
  }
  if (command == "sign" && arguments.size() == 5) {
    const auto team = SecretKey::readFile(arguments[1]);
    const auto certificate = TeamCertificate::readFile(arguments[2]);
    CodeSignature::signFile(arguments[4], arguments[3], team, certificate);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const CodeSigningError& error) {
    std::fprintf(stderr, "velloran-codesign: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velloran-codesign: %s\n", error.what());
  }
  return 1;
}
