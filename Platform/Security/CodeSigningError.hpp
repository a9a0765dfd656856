#pragma once

#include <stdexcept>
#include <string>

namespace velloran {

// A failure to make keys or certificates or to sign a file. Its text names files and
// identifiers, never key material.
class CodeSigningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  std::string description() const { return what(); }
};

}  // namespace velloran
