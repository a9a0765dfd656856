/*
 * Generates, loads, stores and uses Ed25519 signing keys with libsodium while keeping secret bytes
 * out of memory after use. Every key comes from a 32-byte seed: generate draws it at random,
 * readFile parses it from hex, and the private constructor expands it into libsodium's 64-byte
 * secret and the public key. Wiped guards zero each buffer holding a seed or hex text when its
 * scope ends, and moves and destruction zero the source's secret bytes.
 */
#include "Platform/Security/SecretKey.hpp"

#include <sodium.h>

#include <string_view>

#include "Platform/Security/Bytes.hpp"
#include "Platform/Security/CodeSigningError.hpp"
#include "Platform/Security/KeyFile.hpp"
#include "Platform/Security/Sodium.hpp"

namespace velloran {

namespace {

void requireSodium() {
  if (!sodiumIsReady()) throw CodeSigningError("The crypto library can't be initialised");
}

// Wipes a buffer of secret bytes however the scope is left.
template <class Buffer>
struct Wiped {
  // Declared after its buffer, the guard runs before that buffer is destroyed, including when a
  // throw leaves the scope.
  Buffer& buffer;
  ~Wiped() { ::sodium_memzero(buffer.data(), buffer.size()); }
};
template <class Buffer>
Wiped(Buffer&) -> Wiped<Buffer>;

}  // namespace

static_assert(sizeof(SignatureBytes) == crypto_sign_BYTES);

SecretKey::SecretKey(const Seed& seed) {
  ::crypto_sign_seed_keypair(publicKey_.bytes.data(), secret_.data(), seed.data());
}

SecretKey SecretKey::generate() {
  requireSodium();
  Seed seed;
  Wiped wiped{seed};
  ::randombytes_buf(seed.data(), seed.size());
  // The returned key is built before the guard zeroes the seed.
  return SecretKey(seed);
}

SecretKey SecretKey::readFile(const std::filesystem::path& path) {
  requireSodium();
  // Limit 65 bytes is 64 hex digits and one newline; `true` demands a mode with no group or other
  // bits.
  auto contents = keyfile::read(path, 2 * sizeof(Seed) + 1, true);
  Wiped wipedContents{contents};
  const auto text = keyfile::withoutLineBreak(contents);
  Seed seed;
  Wiped wipedSeed{seed};
  if (!bytes::fromHex(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                      seed)) {
    throw CodeSigningError(path.string() + " is not a secret key file");
  }
  return SecretKey(seed);
}

void SecretKey::writeFile(const std::filesystem::path& path) const {
  // Only the first 32 bytes, the seed, are written; readFile derives the public key again.
  std::string text = bytes::hex(std::span(secret_).first(sizeof(Seed))) + "\n";
  Wiped wiped{text};
  keyfile::create(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                  0600);
}

SignatureBytes SecretKey::sign(std::span<const std::uint8_t> message) const {
  requireSodium();
  SignatureBytes signature{};
  ::crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

// The source's secret is zeroed after copying, so the moved-from key holds no secret bytes.
SecretKey::SecretKey(SecretKey&& other) noexcept
    : secret_(other.secret_), publicKey_(other.publicKey_) {
  ::sodium_memzero(other.secret_.data(), other.secret_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    publicKey_ = other.publicKey_;
    ::sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

SecretKey::~SecretKey() {
  ::sodium_memzero(secret_.data(), secret_.size());
}

}  // namespace velloran
