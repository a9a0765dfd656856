/*
 * Builds a code-signing requirement text from a signing identifier and a team, and checks the
 * process at the other end of a socket against it. A socket becomes the peer's code object through
 * its audit token, the text is compiled afresh for each check, and the platform's check gives a
 * verdict, of which only `satisfied` counts. Failures along the way become false or none, never
 * exceptions; only the one-identifier constructor throws.
 */
#include "Bridge/PeerRequirement.hpp"

#include "Bridge/BridgeError.hpp"
#include "Bridge/Sockets.hpp"
#include "Platform/Security/CodeSigning.hpp"

namespace velloran {

std::optional<std::string> signingTeamIdentifier() {
  auto information = CodeSigning::selfSigningInformation();
  if (!information) return std::nullopt;
  return std::move(information->teamIdentifier);
}

namespace {

std::string ownTeamIdentifier() {
  auto team = signingTeamIdentifier();
  // Throwing here aborts construction, so an unsigned process can't make a requirement for its own
  // team.
  if (!team) throw BridgeError::unsigned_();
  return std::move(*team);
}

}  // namespace

PeerRequirement::PeerRequirement(std::string_view identifier)
    : PeerRequirement(identifier, ownTeamIdentifier()) {}

// Both values go between quotes as given: identifier a.b and team T1 give `... identifier "a.b"
// and certificate leaf[subject.OU] = "T1"`.
PeerRequirement::PeerRequirement(std::string_view identifier, std::string_view teamIdentifier) {
  text_.append("anchor apple generic and identifier ")
      .append("\"")
      .append(identifier)
      .append("\"")
      .append(" and certificate leaf[subject.OU] = ")
      .append("\"")
      .append(teamIdentifier)
      .append("\"");
}

bool PeerRequirement::isSatisfied(int socket) const noexcept {
  return isSatisfied(socket, CodeSigning::ValidityOptions{});
}

bool PeerRequirement::isSatisfied(int socket,
                                  const CodeSigning::ValidityOptions& options) const noexcept {
  const auto peer = peerCode(socket);
  // No peer code short-circuits to false before any compiling.
  return peer && isSatisfied(*peer, options);
}

std::optional<CodeObject> PeerRequirement::peerCode(int socket) noexcept {
  try {
    // Any exception from reading the audit token or resolving the guest code becomes none.
    return CodeSigning::guestCode(peerAuditToken(socket));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<bool> PeerRequirement::isSatisfiedFromMemory(
    const CodeObject& peer, VerifiedExecutables& verified) const noexcept {
  const auto requirement = compiled();
  // Uncompilable text is a definite false, not none, so the caller never goes on to read the
  // executable.
  if (!requirement) return false;
  return CodeSigning::checkRemembered(peer, *requirement, verified);
}

bool PeerRequirement::isSatisfied(const CodeObject& peer,
                                  const CodeSigning::ValidityOptions& options) const noexcept {
  return verdict(peer, options) == CodeSigning::Verdict::satisfied;
}

CodeSigning::Verdict PeerRequirement::verdict(
    const CodeObject& peer, const CodeSigning::ValidityOptions& options) const noexcept {
  const auto requirement = compiled();
  // Text that doesn't compile admits nobody.
  if (!requirement) return CodeSigning::Verdict::executableRefused;
  return CodeSigning::checkVerdict(peer, *requirement, options);
}

std::optional<CodeRequirement> PeerRequirement::compiled() const noexcept {
  try {
    // Compiled afresh for every check; nothing is cached between peers.
    return CodeRequirement::compile(text_);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velloran
