#include "Platform/Security/CodeRequirement.hpp"

#include "Platform/Security/SigningInformation.hpp"

namespace velloran {

namespace {

// Consumes `literal` from the front of `text`.
bool expect(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Consumes a double-quoted value from the front of `text`. A backslash or a line break can't
// appear inside: the value's own rules leave them out, so no escape is ever needed.
std::optional<std::string> quoted(std::string_view& text) {
  if (!expect(text, "\"")) return std::nullopt;
  const auto end = text.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(0, end));
  text.remove_prefix(end + 1);
  return value;
}

}  // namespace

std::optional<CodeRequirement> CodeRequirement::compile(std::string_view text) {
  if (!expect(text, "anchor apple generic and identifier ")) return std::nullopt;
  auto identifier = quoted(text);
  if (!identifier || !SigningInformation::isValidIdentifier(*identifier)) return std::nullopt;
  if (!expect(text, " and certificate leaf[subject.OU] = ")) return std::nullopt;
  auto team = quoted(text);
  if (!team || !SigningInformation::isValidTeamIdentifier(*team)) return std::nullopt;
  if (!text.empty()) return std::nullopt;
  return CodeRequirement(std::move(*identifier), std::move(*team));
}

}  // namespace velloran
