#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// A compiled code requirement. The requirement language knows exactly one form:
//
//   anchor apple generic and identifier "<identifier>" and certificate leaf[subject.OU] = "<team>"
//
// which demands code whose certificate the platform's trust anchor issued, with that signing
// identifier, signed for that team. The words, spaces and punctuation must be exactly these; the
// quoted values follow the rules of SigningInformation and have no escapes. Any other text does
// not compile.
class CodeRequirement {
 public:
  static std::optional<CodeRequirement> compile(std::string_view text);

  const std::string& identifier() const { return identifier_; }
  const std::string& teamIdentifier() const { return teamIdentifier_; }

  friend bool operator==(const CodeRequirement&, const CodeRequirement&) = default;

 private:
  CodeRequirement(std::string identifier, std::string teamIdentifier)
      : identifier_(std::move(identifier)), teamIdentifier_(std::move(teamIdentifier)) {}

  std::string identifier_;
  std::string teamIdentifier_;
};

}  // namespace velloran
