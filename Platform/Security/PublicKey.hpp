#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velloran {

// A detached Ed25519 signature.
using SignatureBytes = std::array<std::uint8_t, 64>;

// An Ed25519 public key: a trust anchor's or a team's.
struct PublicKey {
  static constexpr std::size_t size = 32;

  std::array<std::uint8_t, size> bytes{};

  // Exactly 64 hexadecimal digits (either case).
  static std::optional<PublicKey> fromHex(std::string_view text);
  // Lower-case hexadecimal digits.
  std::string hex() const;

  // A public key file holds the hexadecimal form and an optional line break. None when the file
  // is missing, unreadable or holds anything else.
  static std::optional<PublicKey> readFile(const std::filesystem::path& path);
  // Creates the file (mode 0644); never replaces one. Throws CodeSigningError.
  void writeFile(const std::filesystem::path& path) const;

  // Whether `signature` is this key's signature of `message`.
  bool isValidSignature(std::span<const std::uint8_t> message,
                        const SignatureBytes& signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

}  // namespace velloran
