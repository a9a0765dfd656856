/*
 * Checks identifier and team identifier text against one shared character rule that differs only
 * in maximum length.
 */
#include "Platform/Security/SigningInformation.hpp"

#include <algorithm>

namespace velloran {

namespace {

bool isSigningName(std::string_view text, std::size_t maxLength) {
  return !text.empty() && text.size() <= maxLength && std::ranges::all_of(text, [](char c) {
    // Bytes from 0x80 up fail one of the two bounds whether char is signed or not, so only
    // printable ASCII passes.
    return c > ' ' && c < 0x7f && c != '"' && c != '\\';
  });
}

}  // namespace

bool SigningInformation::isValidIdentifier(std::string_view text) {
  return isSigningName(text, maxIdentifierLength);
}

bool SigningInformation::isValidTeamIdentifier(std::string_view text) {
  return isSigningName(text, maxTeamIdentifierLength);
}

}  // namespace velloran
