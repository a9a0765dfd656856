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
  if (!team) throw BridgeError::unsigned_();
  return std::move(*team);
}

}  // namespace

PeerRequirement::PeerRequirement(std::string_view identifier)
    : PeerRequirement(identifier, ownTeamIdentifier()) {}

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
  try {
    const auto code = CodeSigning::guestCode(peerAuditToken(socket));
    if (!code) return false;
    // Compiled afresh for every check; nothing is cached between peers.
    const auto requirement = CodeRequirement::compile(text_);
    if (!requirement) return false;
    return CodeSigning::checkValidity(*code, *requirement, options);
  } catch (...) {
    return false;
  }
}

}  // namespace velloran
