#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/SystemControl.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

using testsupport::TemporaryFolder;
using testsupport::writeFile;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(SystemControlTest, SizeQueryThenReadFollowsTheInterfaceContract) {
  systemcontrol::ScopedValues values({{"hw.model", bytes(std::string_view("Mac14,2\0", 8))}});
  std::size_t size = 0;
  ASSERT_EQ(sysctlbyname("hw.model", nullptr, &size), 0);
  EXPECT_EQ(size, 8u);

  // A buffer larger than the value: the value, and its size.
  char large[16];
  std::memset(large, 'x', sizeof large);
  size = sizeof large;
  ASSERT_EQ(sysctlbyname("hw.model", large, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(large, "Mac14,2");
  EXPECT_EQ(large[8], 'x') << "wrote past the value";

  // A buffer too small: what fits, and ENOMEM.
  char small[4] = {};
  size = sizeof small;
  errno = 0;
  EXPECT_EQ(sysctlbyname("hw.model", small, &size), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(small, 4), "Mac1");
}

TEST(SystemControlTest, FailuresSetErrno) {
  systemcontrol::ScopedValues values({{"hw.model", std::nullopt}});
  std::size_t size = 99;
  struct Case {
    const char* name;
    std::size_t* size;
    int error;
  };
  for (const Case& c : {Case{"hw.model", &size, ENOENT}, Case{"kern.nonsense", &size, ENOENT},
                        Case{"", &size, ENOENT}, Case{nullptr, &size, EINVAL},
                        Case{"kern.osversion", nullptr, EINVAL}}) {
    errno = 0;
    EXPECT_EQ(sysctlbyname(c.name, nullptr, c.size), -1) << (c.name ? c.name : "(null)");
    EXPECT_EQ(errno, c.error) << (c.name ? c.name : "(null)");
  }
  EXPECT_EQ(size, 99u) << "a failed call changed the size";
}

TEST(SystemControlTest, ScopesNestAndLeaveOtherNamesAlone) {
  const auto read = [](const char* name) -> std::optional<std::string> {
    std::size_t size = 0;
    if (sysctlbyname(name, nullptr, &size) != 0) return std::nullopt;
    std::string value(size, '\0');
    if (sysctlbyname(name, value.data(), &size) != 0) return std::nullopt;
    value.resize(size);
    return value;
  };
  const auto system = read("kern.osversion");
  {
    systemcontrol::ScopedValues outer({{"hw.model", bytes("outer")}});
    {
      systemcontrol::ScopedValues inner({{"hw.model", bytes("inner")}});
      EXPECT_EQ(read("hw.model"), "inner");
    }
    EXPECT_EQ(read("hw.model"), "outer");
    EXPECT_EQ(read("kern.osversion"), system);
  }
}

TEST(SystemControlTest, KernelBuildStringIsUnamesVersion) {
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  std::size_t size = 0;
  ASSERT_EQ(sysctlbyname("kern.osversion", nullptr, &size), 0);
  std::vector<char> value(size);
  ASSERT_EQ(sysctlbyname("kern.osversion", value.data(), &size), 0);
  ASSERT_EQ(size, std::strlen(system.version) + 1) << "the value carries its zero byte";
  EXPECT_STREQ(value.data(), system.version);
}

TEST(SystemControlTest, ModelIsTheFirmwareProductNameOrFails) {
  const auto product = systemcontrol::productName("/sys/class/dmi/id/product_name");
  std::size_t size = 0;
  const int result = sysctlbyname("hw.model", nullptr, &size);
  if (!product) {
    EXPECT_EQ(result, -1) << "this machine has no product name, yet the model reads";
    return;
  }
  ASSERT_EQ(result, 0);
  std::vector<char> value(size);
  ASSERT_EQ(sysctlbyname("hw.model", value.data(), &size), 0);
  EXPECT_EQ(std::string(value.data()), *product);
}

TEST(SystemControlTest, ProductNameFileRules) {
  TemporaryFolder folder;
  struct Case {
    const char* contents;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Standard PC (Q35 + ICH9, 2009)\n", "Standard PC (Q35 + ICH9, 2009)"},
      {"20HRCTO1WW", "20HRCTO1WW"},
      // Only the kernel's one line break goes; blanks are the firmware's own.
      {" Box \n\n", " Box \n"},
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    writeFile(folder.path() / "product_name", c.contents);
    EXPECT_EQ(systemcontrol::productName(folder.path() / "product_name"), c.expected)
        << '"' << c.contents << '"';
  }
  EXPECT_EQ(systemcontrol::productName(folder.path() / "missing"), std::nullopt);
  EXPECT_EQ(systemcontrol::productName(folder.path()), std::nullopt) << "a folder";
}

TEST(OperatingSystemVersionTest, KernelReleaseReadsAsThreeNumbers) {
  struct Case {
    const char* release;
    OperatingSystemVersion expected;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", {6, 1, 0}},
      {"6.8.12", {6, 8, 12}},
      {"5.15", {5, 15, 0}},
      {"4", {4, 0, 0}},
      {"6.10.3.7", {6, 10, 3}},
      {"6.9-rc1", {6, 9, 0}},
      {"6.1.0+", {6, 1, 0}},
      {"6..1", {6, 0, 0}},
      {"6.-1.2", {6, 0, 0}},
      {"6.+1.2", {6, 0, 0}},
      {"v6.1", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"6.99999999999999999999.1", {6, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operatingSystemVersionOfKernelRelease(c.release), c.expected) << c.release;
  }
}

TEST(OperatingSystemVersionTest, RunningKernel) {
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  const auto version = ProcessInfo::operatingSystemVersion();
  EXPECT_EQ(version, operatingSystemVersionOfKernelRelease(system.release));
  EXPECT_GT(version.majorVersion, 0) << system.release;
}

TEST(UTF8Test, WellFormedOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, true},
      {"Mac14,2"sv, true},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x8E\xB5"sv,
       true},
      {"a\0b"sv, true},
      {"\xFF"sv, false},
      {"\xC3"sv, false},              // cut short
      {"\xC0\xAF"sv, false},          // overlong '/'
      {"\xE0\x80\xAF"sv, false},      // overlong
      {"\xED\xA0\x80"sv, false},      // surrogate
      {"\xF4\x90\x80\x80"sv, false},  // above U+10FFFF
      {"\x80"sv, false},              // lone continuation
      {"ok\xE2\x82"sv, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUTF8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace velloran
