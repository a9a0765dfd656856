/*
 * Checks that CodeRequirement::compile accepts exactly one form of text, an anchor clause followed
 * by a quoted identifier and a quoted team in the leaf certificate's OU, and yields those two
 * values. Any change to that form's spacing, case, clauses, quoting or characters, and any
 * identifier or team that is empty or over its length limit, must fail to compile.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Platform/Security/CodeRequirement.hpp"

namespace velloran {
namespace {

// Builds the one accepted form; the failing cases below vary it one detail at a time.
std::string requirementText(const std::string& identifier, const std::string& team) {
  return "anchor apple generic and identifier \"" + identifier +
         "\" and certificate leaf[subject.OU] = \"" + team + "\"";
}

TEST(CodeRequirementTests, CompilesTheRequirementForAnIdentifierAndATeam) {
  const auto requirement =
      CodeRequirement::compile(requirementText("app.corbelwick.velloran.host", "VELLORANDEV"));
  ASSERT_TRUE(requirement.has_value());
  EXPECT_EQ(requirement->identifier(), "app.corbelwick.velloran.host");
  EXPECT_EQ(requirement->teamIdentifier(), "VELLORANDEV");

  // 255 identifier characters and 64 team characters are the longest accepted; one-character
  // values are the shortest.
  const std::string longest(255, 'i');
  const auto edges = CodeRequirement::compile(requirementText(longest, std::string(64, 'T')));
  ASSERT_TRUE(edges.has_value());
  EXPECT_EQ(edges->identifier(), longest);
  EXPECT_TRUE(CodeRequirement::compile(requirementText("a", "T")).has_value());
}

TEST(CodeRequirementTests, AnyOtherTextDoesNotCompile) {
  const std::string good = requirementText("app.id", "TEAM");
  // The length limits are probed one past each edge: 256 identifier characters and 65 team
  // characters. The zero-byte cases use explicit lengths, since a C string would end at the zero
  // and hide it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"only the anchor", "anchor apple generic"},
      {"no team clause", "anchor apple generic and identifier \"app.id\""},
      {"trailing space", good + " "},
      {"leading space", " " + good},
      {"trailing clause", good + " and identifier \"app.id\""},
      {"doubled space",
       "anchor apple generic and  identifier \"app.id\" and certificate "
       "leaf[subject.OU] = \"TEAM\""},
      {"tab for a space",
       "anchor apple generic and identifier\t\"app.id\" and certificate "
       "leaf[subject.OU] = \"TEAM\""},
      {"other case",
       "Anchor apple generic and identifier \"app.id\" and certificate "
       "leaf[subject.OU] = \"TEAM\""},
      {"other anchor",
       "anchor trusted and identifier \"app.id\" and certificate "
       "leaf[subject.OU] = \"TEAM\""},
      {"other field",
       "anchor apple generic and identifier \"app.id\" and certificate "
       "leaf[subject.CN] = \"TEAM\""},
      {"or instead of and",
       "anchor apple generic or identifier \"app.id\" and certificate "
       "leaf[subject.OU] = \"TEAM\""},
      {"unquoted identifier",
       "anchor apple generic and identifier app.id and certificate "
       "leaf[subject.OU] = \"TEAM\""},
      {"unterminated team",
       "anchor apple generic and identifier \"app.id\" and certificate "
       "leaf[subject.OU] = \"TEAM"},
      {"empty identifier", requirementText("", "TEAM")},
      {"empty team", requirementText("app.id", "")},
      {"escaped quote", requirementText("app\\\".id", "TEAM")},
      {"backslash", requirementText("app\\id", "TEAM")},
      {"space in identifier", requirementText("app id", "TEAM")},
      {"line break in team", requirementText("app.id", "TE\nAM")},
      {"non-ASCII", requirementText("app.\xc3\xa9", "TEAM")},
      {"zero byte", requirementText(std::string("app\0id", 6), "TEAM")},
      {"identifier too long", requirementText(std::string(256, 'i'), "TEAM")},
      {"team too long", requirementText("app.id", std::string(65, 'T'))},
      {"text after a zero byte", good + std::string(1, '\0')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Each case must yield no value at all.
    EXPECT_FALSE(CodeRequirement::compile(text).has_value());
  }
}

}  // namespace
}  // namespace velloran
