#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Security/PublicKey.hpp"
#include "Platform/Security/TeamCertificate.hpp"

namespace velloran {

// The signature appended to a signed executable. A signed file is its content followed by the
// block; the block is a body followed by a fixed trailer, so it is found from the end of the file.
// Integers are little-endian.
//
//   body:    u8 format (1)
//            u8 identifier length  | identifier
//            u8 team length        | team identifier
//            u16 certificate length | team certificate (serialized TeamCertificate)
//            signature (64): the team key's signature of the content digest
//   trailer: u32 body length | "VELLORAN.SIG"
//
// The body is at most `maxBodySize` bytes and must be exactly one well-formed body; the team
// identifier must be the certificate's. The content digest is SHA-512 of "Velloran code
// signature 1", a zero byte, the identifier length and identifier, the team length and team
// identifier, the content length as u64, and the content; so neither the identifier nor the team
// can be changed without the team key.
struct SignatureBlock {
  static constexpr std::size_t trailerSize = 16;
  static constexpr std::size_t maxBodySize = 1024;

  std::string identifier;
  std::string teamIdentifier;
  TeamCertificate certificate;
  SignatureBytes signature{};

  // The whole block, body and trailer.
  std::vector<std::uint8_t> serialized() const;

  // The size of the whole block that a file's last `trailerSize` bytes announce; none when they
  // are not a trailer or announce an impossible body length.
  static std::optional<std::size_t> blockSize(std::span<const std::uint8_t> trailer);
  // Whether the bytes carry the trailer's marker, whatever its length says.
  static bool hasMarker(std::span<const std::uint8_t> trailer);
  // The block from its bytes (body and trailer, nothing else); none unless well formed.
  static std::optional<SignatureBlock> parse(std::span<const std::uint8_t> block);

  friend bool operator==(const SignatureBlock&, const SignatureBlock&) = default;
};

}  // namespace velloran
