#pragma once

#include <optional>

#include "Platform/Security/PublicKey.hpp"

namespace velloran {

// The key that issues every team certificate this platform trusts. It is built into the library
// (the build's VELLORAN_TRUST_ANCHOR_PUBLIC_KEY, by default a development anchor made in the
// build tree).
//
// In builds for development and tests (VELLORAN_TRUST_ANCHOR_OVERRIDE on, which a build with tests
// has by default), the environment variable VELLORAN_TRUST_ANCHOR may name a public key file that
// replaces it; a variable that names no readable key file leaves nothing trusted at all rather
// than falling back to the built-in key. An empty variable counts as unset. Other builds, the app
// people run among them, ignore the variable and trust the built-in key alone.
class TrustAnchor {
 public:
  TrustAnchor() = delete;

  static constexpr const char* overrideVariable = "VELLORAN_TRUST_ANCHOR";

  // Whether this build reads the override variable at all.
  static bool honoursOverride();
  static std::optional<PublicKey> builtIn();
  // The anchor in force now; read again at every call.
  static std::optional<PublicKey> current();
};

}  // namespace velloran
