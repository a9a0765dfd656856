#include "Platform/Security/TrustAnchor.hpp"

#include <cstdlib>

#ifndef VELLORAN_TRUST_ANCHOR_PUBLIC_KEY
#error "The build sets VELLORAN_TRUST_ANCHOR_PUBLIC_KEY to the trust anchor's public key"
#endif
#ifndef VELLORAN_TRUST_ANCHOR_OVERRIDE
#error "The build sets VELLORAN_TRUST_ANCHOR_OVERRIDE to 1 (development and test builds) or 0"
#endif

namespace velloran {

bool TrustAnchor::honoursOverride() {
  return VELLORAN_TRUST_ANCHOR_OVERRIDE != 0;
}

std::optional<PublicKey> TrustAnchor::builtIn() {
  static const std::optional<PublicKey> key = PublicKey::fromHex(VELLORAN_TRUST_ANCHOR_PUBLIC_KEY);
  return key;
}

std::optional<PublicKey> TrustAnchor::current() {
  // Anyone who can set our environment could otherwise make us trust a key of their own.
  if (!honoursOverride()) return builtIn();
  const char* file = std::getenv(overrideVariable);
  if (file == nullptr || *file == '\0') return builtIn();
  return PublicKey::readFile(file);
}

}  // namespace velloran
