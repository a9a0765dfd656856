#include "Platform/Security/TrustAnchor.hpp"

#include <cstdlib>

#ifndef VELLORAN_TRUST_ANCHOR_PUBLIC_KEY
#error "The build sets VELLORAN_TRUST_ANCHOR_PUBLIC_KEY to the trust anchor's public key"
#endif

namespace velloran {

std::optional<PublicKey> TrustAnchor::builtIn() {
  static const std::optional<PublicKey> key = PublicKey::fromHex(VELLORAN_TRUST_ANCHOR_PUBLIC_KEY);
  return key;
}

std::optional<PublicKey> TrustAnchor::current() {
  const char* file = std::getenv(overrideVariable);
  if (file == nullptr || *file == '\0') return builtIn();
  return PublicKey::readFile(file);
}

}  // namespace velloran
