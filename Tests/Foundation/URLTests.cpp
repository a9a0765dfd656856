#include "Platform/Foundation/URL.hpp"

#include <gtest/gtest.h>

namespace velloran {
namespace {

TEST(URLTests, FileURLSplitsIntoRootAndNames) {
  const URL url = URL::fileURL("/Applications/My Player.app/Contents");
  EXPECT_EQ(url.absoluteString(), "file:///Applications/My%20Player.app/Contents");
  EXPECT_EQ(url.path(), "/Applications/My Player.app/Contents");
  EXPECT_EQ(url.pathComponents(),
            (std::vector<std::string>{"/", "Applications", "My Player.app", "Contents"}));
  EXPECT_FALSE(url.hasDirectoryPath());
  EXPECT_TRUE(URL::fileURL("/tmp/").hasDirectoryPath());
  EXPECT_NE(URL::fileURL("/tmp", true), URL::fileURL("/tmp", false));
}

TEST(URLTests, AppendingAndDeleting) {
  const URL folder = URL::fileURL("/a/b", true);
  EXPECT_EQ(folder.appendingPathComponent("c.sock").path(), "/a/b/c.sock");
  EXPECT_EQ(folder.deletingLastPathComponent(), URL::fileURL("/a", true));
  EXPECT_EQ(URL::fileURL("/").pathComponents(), std::vector<std::string>{"/"});
}

TEST(URLTests, ParseNeedsAScheme) {
  EXPECT_EQ(URL::parse("mailto:a@b.example?subject=x")->scheme(), "mailto");
  EXPECT_FALSE(URL::parse("no scheme here").has_value());
  EXPECT_FALSE(URL::parse(":x").has_value());
  EXPECT_EQ(URL::parse("https://example.com/p")->path(), "");
  EXPECT_EQ(URL::parse("file:///a%20b/")->path(), "/a b");
  EXPECT_EQ(URL::parse("file:/a/b")->path(), "/a/b");
  EXPECT_EQ(URL::parse("file:relative")->path(), "");
  EXPECT_EQ(URL::parse("file://host/a")->path(), "");
}

}  // namespace
}  // namespace velloran
