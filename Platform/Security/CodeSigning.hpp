#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Platform/Security/AuditToken.hpp"
#include "Platform/Security/CodeObject.hpp"
#include "Platform/Security/CodeRequirement.hpp"
#include "Platform/Security/CodeSignature.hpp"
#include "Platform/Security/SigningInformation.hpp"
#include "Platform/Security/VerifiedExecutables.hpp"

namespace velloran {

// The code-signing services: which code a process runs, who signed it, and whether it satisfies
// a requirement. Signatures are checked against the trust anchor in force (TrustAnchor::current())
// at every call; nothing is cached. Every function is safe to call from any thread.
class CodeSigning {
 public:
  CodeSigning() = delete;

  // This process's executable (/proc/self/exe); none when it can't be opened.
  static std::optional<CodeObject> selfCode();
  // An executable file; none when it can't be opened or isn't a regular file.
  static std::optional<CodeObject> staticCode(const std::filesystem::path& executable);

  // The process at the other end of a connected Unix-domain socket, from the credentials the
  // kernel recorded when it connected. Throws std::system_error carrying the error number:
  // ENOTSOCK (not a socket), ENOTCONN (no connected peer), ESRCH (the peer is gone), or what the
  // kernel reported.
  static AuditToken peerAuditToken(int socket);
  // The executable that the token's process runs; none when the process is gone (or its process
  // id now names another process) or its executable can't be opened.
  static std::optional<CodeObject> guestCode(const AuditToken& token);

  // The identifier and team of code whose signature is intact over the whole file as it is now
  // and whose certificate the trust anchor issued; none for unsigned code, a damaged signature
  // block, a foreign certificate, or content changed since signing.
  static std::optional<SigningInformation> signingInformation(const CodeObject& code);
  // The same for this process's own executable, checked once per process.
  static std::optional<SigningInformation> selfSigningInformation();
  // Who signed this process's executable as its block and certificate say, without reading the
  // content (CodeSignature::certifiedSigner): for work that can't wait for the content's hash,
  // which selfSigningInformation() must then still confirm.
  static std::optional<SigningInformation> selfCertifiedSigner();

  // What a caller that checks many peers adds to a check.
  struct ValidityOptions {
    // Larger executables are refused unread.
    std::uint64_t maximumSize = CodeSignature::maxContentSize;
    // Executables verified before, by file identity: the same file isn't read again. None: every
    // check reads the whole file.
    VerifiedExecutables* verified = nullptr;
  };

  // The identity of the code's executable file (device, inode, size and times); none when it
  // can't be read.
  static std::optional<VerifiedExecutables::Identity> executableIdentity(const CodeObject& code);

  // What the memory of verified executables alone tells of the code, reading nothing of its file:
  // whether it satisfies the requirement, as checkValidity would find, when the file was verified
  // before; none when the file must be read to tell. Never throws.
  static std::optional<bool> checkRemembered(const CodeObject& code,
                                             const CodeRequirement& requirement,
                                             VerifiedExecutables& verified);

  // True exactly when the code's signing information exists and matches the requirement's
  // identifier and team; for a guest also only while its process still runs the same executable
  // and belongs to the user this process runs as. The identifier and team are compared from the
  // signature block before the content is read. Never throws.
  static bool checkValidity(const CodeObject& code, const CodeRequirement& requirement);
  static bool checkValidity(const CodeObject& code, const CodeRequirement& requirement,
                            const ValidityOptions& options);

  // What a check found, for a caller that shares one check of a file among the processes that run
  // it.
  enum class Verdict {
    satisfied,
    // The executable file fails the requirement (or nothing could pass it, as without a trust
    // anchor): so does every process that runs it.
    executableRefused,
    // This process fails it (it belongs to another user, has gone or runs another program now);
    // the file may well pass.
    processRefused,
  };
  // checkValidity, telling which of the two failed. Never throws.
  static Verdict checkVerdict(const CodeObject& code, const CodeRequirement& requirement,
                              const ValidityOptions& options);

 private:
  // Both checks; without `mayRead`, none when the file would have to be read.
  static std::optional<Verdict> check(const CodeObject& code, const CodeRequirement& requirement,
                                      const ValidityOptions& options, bool mayRead);
};

}  // namespace velloran
