#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Security/PublicKey.hpp"

namespace velloran {

class SecretKey;

// A trust anchor's word that a public key belongs to a team: the team identifier and the team's
// public key, signed by the anchor's key.
//
// Serialized form (the certificate file, and the certificate inside a signature block):
//   "VLRNCRT1" | u8 team length | team identifier | team public key (32) | anchor signature (64)
// The anchor signs "Velloran team certificate 1", a zero byte, the team length, the team
// identifier and the public key.
struct TeamCertificate {
  static constexpr std::size_t maxSerializedSize = 8 + 1 + 64 + 32 + 64;

  std::string teamIdentifier;
  PublicKey publicKey;
  SignatureBytes anchorSignature{};

  // Throws CodeSigningError when the team identifier isn't a valid one.
  static TeamCertificate issue(std::string teamIdentifier, const PublicKey& teamKey,
                               const SecretKey& anchor);
  bool isIssuedBy(const PublicKey& anchor) const;

  std::vector<std::uint8_t> serialized() const;
  // Exactly one well-formed certificate and nothing after it; none otherwise. The signature is
  // not checked here.
  static std::optional<TeamCertificate> parse(std::span<const std::uint8_t> bytes);

  // Throws CodeSigningError when the file is missing, unreadable or not a certificate.
  static TeamCertificate readFile(const std::filesystem::path& path);
  // Creates the file (mode 0644); never replaces one. Throws CodeSigningError.
  void writeFile(const std::filesystem::path& path) const;

  friend bool operator==(const TeamCertificate&, const TeamCertificate&) = default;

 private:
  std::vector<std::uint8_t> signedMessage() const;
};

}  // namespace velloran
