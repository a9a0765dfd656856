/*
 * Binds the public key to libsodium's Ed25519 routines: hex conversion through the bytes helpers,
 * a file form of hex text plus a newline, and detached signature checks. The static_asserts keep
 * the declared key and signature sizes equal to libsodium's.
 */
#include "Platform/Security/PublicKey.hpp"

#include <sodium.h>

#include "Platform/Security/Bytes.hpp"
#include "Platform/Security/CodeSigningError.hpp"
#include "Platform/Security/KeyFile.hpp"
#include "Platform/Security/Sodium.hpp"

namespace velloran {

static_assert(PublicKey::size == crypto_sign_PUBLICKEYBYTES);
static_assert(std::tuple_size_v<SignatureBytes> == crypto_sign_BYTES);

std::optional<PublicKey> PublicKey::fromHex(std::string_view text) {
  PublicKey key;
  if (!bytes::fromHex(text, key.bytes)) return std::nullopt;
  return key;
}

std::string PublicKey::hex() const {
  return bytes::hex(bytes);
}

std::optional<PublicKey> PublicKey::readFile(const std::filesystem::path& path) {
  try {
    // Limit 2 * 32 + 1 = 65 bytes: 64 hex digits and one newline; a larger file is refused before
    // parsing.
    const auto contents = keyfile::read(path, 2 * size + 1, false);
    const auto text = keyfile::withoutLineBreak(contents);
    return fromHex(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  } catch (const CodeSigningError&) {
    return std::nullopt;
  }
}

void PublicKey::writeFile(const std::filesystem::path& path) const {
  const std::string text = hex() + "\n";
  keyfile::create(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                  0644);
}

bool PublicKey::isValidSignature(std::span<const std::uint8_t> message,
                                 const SignatureBytes& signature) const {
  // Without an initialised library every signature counts as invalid.
  if (!sodiumIsReady()) return false;
  return ::crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       bytes.data()) == 0;
}

}  // namespace velloran
