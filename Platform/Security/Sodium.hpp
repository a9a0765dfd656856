#pragma once

namespace velloran {

// Initialises libsodium once per process (thread-safe). False when it can't be used, in which
// case nothing verifies and nothing can be signed.
bool sodiumIsReady();

}  // namespace velloran
