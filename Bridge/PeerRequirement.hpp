#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Security/CodeSigning.hpp"

namespace velloran {

// The host's signing identifier, which is also the bundle identifier built into the host.
inline constexpr std::string_view hostSigningIdentifier = "app.corbelwick.velloran.host";

// This process's own team identifier, read from its code signature; none when unsigned or
// signed without a team.
std::optional<std::string> signingTeamIdentifier();

// The code-signing requirement that a peer of the bridge socket must meet: the given signing
// identifier, signed by the given team, under the platform's trust anchor. An immutable value.
//
//   const PeerRequirement requirement(hostSigningIdentifier);  // our own team
//   if (!requirement.isSatisfied(socket)) ...
class PeerRequirement {
 public:
  // For this process's own team. Throws BridgeError unsigned when our signature names no team,
  // so an unsigned build admits nobody.
  explicit PeerRequirement(std::string_view identifier);
  PeerRequirement(std::string_view identifier, std::string_view teamIdentifier);

  // anchor apple generic and identifier "<identifier>" and certificate leaf[subject.OU] = "<team>"
  const std::string& text() const { return text_; }

  // Whether the process at the other end of a connected Unix-domain socket meets the
  // requirement. Never throws and logs nothing: every failure (not a socket, the peer gone, text
  // that does not compile, a failed check) is false. A peer running as another user never
  // satisfies it.
  bool isSatisfied(int socket) const noexcept;
  // The same, with the limits and the memory of verified executables of a caller that checks
  // many peers.
  bool isSatisfied(int socket, const CodeSigning::ValidityOptions& options) const noexcept;

  // The same in steps, for a caller that decides what to read. The process at the other end of a
  // connected socket, with the executable it runs held open; none when there is none (which
  // satisfies no requirement).
  static std::optional<CodeObject> peerCode(int socket) noexcept;
  // Whether the peer satisfies the requirement, when its executable was verified before: nothing
  // is read. None when the executable must be read to tell.
  std::optional<bool> isSatisfiedFromMemory(const CodeObject& peer,
                                            VerifiedExecutables& verified) const noexcept;
  bool isSatisfied(const CodeObject& peer,
                   const CodeSigning::ValidityOptions& options) const noexcept;
  // The same, telling whether the peer's executable file failed (as it does for every process
  // that runs it) or only the peer.
  CodeSigning::Verdict verdict(const CodeObject& peer,
                               const CodeSigning::ValidityOptions& options) const noexcept;

  friend bool operator==(const PeerRequirement&, const PeerRequirement&) = default;

 private:
  // The requirement compiled from its text; none when it doesn't compile.
  std::optional<CodeRequirement> compiled() const noexcept;

  std::string text_;
};

}  // namespace velloran
