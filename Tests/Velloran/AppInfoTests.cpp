/*
 * Checks how app facts are gathered: the version and build from an information dictionary, a
 * system text from the OS version and kern.osversion, and the model from hw.model. makeAppInfo
 * takes a reader of system-control names, which FakeSystemControl supplies while recording the
 * names asked. sysctlString and liveAppInfo instead read raw bytes, which
 * systemcontrol::ScopedValues supplies within its scope. sysctlString turns those bytes into text
 * or nothing.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/SystemControl.hpp"
#include "Velloran/AppInfoLive.hpp"

namespace velloran {
namespace {

using namespace std::string_view_literals;

std::vector<std::uint8_t> bytes(std::string_view text) {
  // Keeps every byte, including zero bytes inside an sv literal.
  return {text.begin(), text.end()};
}

// A reader of system-control strings over fixed values; a name it doesn't hold gives nothing.
struct FakeSystemControl {
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  // Every name asked, in order, so tests can check which names were read and in what order.
  std::vector<std::string> asked;

  // The reader captures this, so the fake must outlive it.
  std::function<std::optional<std::string>(std::string_view)> reader() {
    return [this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      const auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }
};

const PlistValue::Dictionary kInfo{{"CFBundleShortVersionString", "1.2"},
                                   {"CFBundleVersion", "34"}};

TEST(AppInfoTest, SystemTextDropsAZeroPatchAndTheMissingBuild) {
  struct Case {
    OperatingSystemVersion version;
    std::optional<std::string> build;
    std::string expected;
  };
  // The text is major.minor, with .patch only when it is nonzero, then the build in parentheses
  // when one is present; {26,4,0} with "B" gives "26.4 (B)". An empty build still gets "()".
  const std::vector<Case> cases{
      {{26, 4, 0}, "B", "26.4 (B)"},
      {{26, 4, 1}, "B", "26.4.1 (B)"},
      {{6, 1, 0},
       "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)",
       "6.1 (#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01))"},
      {{26, 4, 0}, std::nullopt, "26.4"},
      {{26, 4, 1}, std::nullopt, "26.4.1"},
      {{0, 0, 0}, std::nullopt, "0.0"},
      {{6, 10, 12}, "", "6.10.12 ()"},
  };
  for (const Case& c : cases) {
    FakeSystemControl system;
    if (c.build) system.values["kern.osversion"] = *c.build;
    EXPECT_EQ(makeAppInfo(kInfo, c.version, system.reader()).system, c.expected);
  }
}

TEST(AppInfoTest, MissingFactsReadAsQuestionMarks) {
  struct Case {
    const char* description;
    PlistValue::Dictionary info;
    std::optional<std::string> model;
    AppInfo expected;
  };
  // A key that is absent or holds a non-string, such as the number 34 or true, reads as "?", and
  // so does a missing hw.model. An empty string is kept as it is.
  const std::vector<Case> cases{
      {"everything there", kInfo, "Mac14,2", {"1.2", "34", "26.4 (B)", "Mac14,2"}},
      {"no dictionary", {}, std::nullopt, {"?", "?", "26.4 (B)", "?"}},
      {"a build stored as a number",
       {{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", 34}},
       "Mac14,2",
       {"1.2", "?", "26.4 (B)", "Mac14,2"}},
      {"a version stored as a boolean",
       {{"CFBundleShortVersionString", true}, {"CFBundleVersion", "34"}},
       "Mac14,2",
       {"?", "34", "26.4 (B)", "Mac14,2"}},
      {"empty texts are texts",
       {{"CFBundleShortVersionString", ""}, {"CFBundleVersion", ""}},
       "",
       {"", "", "26.4 (B)", ""}},
  };
  for (const Case& c : cases) {
    FakeSystemControl system;
    system.values["kern.osversion"] = "B";
    if (c.model) system.values["hw.model"] = *c.model;
    EXPECT_EQ(makeAppInfo(c.info, {26, 4, 0}, system.reader()), c.expected) << c.description;
    // Both names are asked in this order in every case, whatever is missing.
    EXPECT_EQ(system.asked, (std::vector<std::string>{"kern.osversion", "hw.model"}));
  }
  FakeSystemControl system;
  system.values = {{"kern.osversion", "B"}, {"hw.model", "Mac14,2"}};
  EXPECT_EQ(makeAppInfo(kInfo, {26, 4, 0}, system.reader()).summary(),
            "Velloran 1.2 (34), macOS 26.4 (B), Mac14,2");
}

TEST(SysctlStringTest, ReadsTheValueUpToItsFirstZeroByteAsStrictUTF8) {
  struct Case {
    const char* description;
    std::optional<std::vector<std::uint8_t>> value;
    std::optional<std::string> expected;
  };
  // Bytes up to the first zero byte, or the whole buffer, must be valid UTF-8. An empty buffer,
  // bad or cut UTF-8, or a failed read gives nullopt.
  const std::vector<Case> cases{
      {"a terminated text", bytes("Mac14,2\0"sv), "Mac14,2"},
      {"no terminating zero byte: the whole buffer", bytes("Mac14,2"sv), "Mac14,2"},
      {"a zero byte inside", bytes("Mac\0junk\0"sv), "Mac"},
      {"bad bytes after the zero byte are not read", bytes("ok\0\xFF"sv), "ok"},
      {"only a zero byte", bytes("\0"sv), ""},
      {"UTF-8",
       bytes("M\xC3\xA4"
             "c\0"sv),
       "M\xC3\xA4"
       "c"},
      {"size 0", bytes(""sv), std::nullopt},
      {"invalid UTF-8", bytes("Mac\xFF\0"sv), std::nullopt},
      {"cut UTF-8", bytes("Mac\xC3"sv), std::nullopt},
      {"a failing read", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // nullopt in ScopedValues stands for a read that fails.
    systemcontrol::ScopedValues values({{"hw.model", c.value}});
    EXPECT_EQ(sysctlString("hw.model"), c.expected) << c.description;
  }
  systemcontrol::ScopedValues values({{"hw.model", bytes("Mac14,2\0"sv)}});
  // A name with a zero byte inside gives nullopt, even though the part before it is a known name.
  EXPECT_EQ(sysctlString("hw.model\0x"sv), std::nullopt) << "a name with a zero byte inside";
  EXPECT_EQ(sysctlString("hw.nonsense"), std::nullopt);
}

TEST(AppInfoTest, LiveValueOfThisProgram) {
  // The expected system text is built from the real OS version by the same rule as the cases
  // above.
  const auto version = ProcessInfo::operatingSystemVersion();
  std::string system =
      std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion);
  if (version.patchVersion > 0) system += "." + std::to_string(version.patchVersion);
  {
    systemcontrol::ScopedValues values(
        {{"kern.osversion", bytes("#1 SMP\0"sv)}, {"hw.model", bytes("Box 1\0"sv)}});
    // This test program carries no information dictionary.
    EXPECT_EQ(liveAppInfo(), (AppInfo{"?", "?", system + " (#1 SMP)", "Box 1"}));
  }
  {
    // A failing kern.osversion drops the parentheses, and an empty hw.model buffer reads as "?".
    systemcontrol::ScopedValues values({{"kern.osversion", std::nullopt}, {"hw.model", bytes("")}});
    EXPECT_EQ(liveAppInfo(), (AppInfo{"?", "?", system, "?"}));
  }
}

}  // namespace
}  // namespace velloran
