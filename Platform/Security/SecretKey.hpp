#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "Platform/Security/PublicKey.hpp"

namespace velloran {

// An Ed25519 signing key: a trust anchor's, which issues team certificates, or a team's, which
// signs executables. Its secret bytes leave it only into a key file of mode 0600 and are wiped
// when it goes away. Move-only.
class SecretKey {
 public:
  // A new key from the system's random source. Throws CodeSigningError when the crypto library
  // can't be used.
  static SecretKey generate();
  // A secret key file holds the key's 32-byte seed as 64 hexadecimal digits and an optional
  // line break, and must not be open to the group or others. Throws CodeSigningError.
  static SecretKey readFile(const std::filesystem::path& path);
  // Creates the file with mode 0600; never replaces one. Throws CodeSigningError.
  void writeFile(const std::filesystem::path& path) const;

  const PublicKey& publicKey() const { return publicKey_; }
  SignatureBytes sign(std::span<const std::uint8_t> message) const;

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

 private:
  using Seed = std::array<std::uint8_t, 32>;
  explicit SecretKey(const Seed& seed);

  // libsodium's form: the seed followed by the public key.
  std::array<std::uint8_t, 64> secret_{};
  PublicKey publicKey_;
};

}  // namespace velloran
