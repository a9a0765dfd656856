#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velloran {

// Who signed a piece of code: its signing identifier and the team whose certificate vouches for
// the signing key.
struct SigningInformation {
  // Identifiers are 1 to 255 and team identifiers 1 to 64 printable ASCII characters other than
  // space, double quote and backslash, so that both appear in requirement text as they are.
  static constexpr std::size_t maxIdentifierLength = 255;
  static constexpr std::size_t maxTeamIdentifierLength = 64;

  std::string identifier;
  std::string teamIdentifier;

  static bool isValidIdentifier(std::string_view text);
  static bool isValidTeamIdentifier(std::string_view text);

  friend bool operator==(const SigningInformation&, const SigningInformation&) = default;
};

}  // namespace velloran
