/*
 * Tests Outbox on its own in a temporary folder: storing bodies under count and byte limits, which
 * files it lists, the permissions of those files, and reading a file that is not there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/CrashReporting/Outbox.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

// Lists the kept bodies in the order files() gives them; a file that cannot be read shows as "?"
// so it fails the comparison instead of vanishing.
std::vector<std::string> keptBodies(const Outbox& outbox) {
  std::vector<std::string> bodies;
  for (const auto& file : outbox.files()) bodies.push_back(outbox.read(file).value_or("?"));
  return bodies;
}

// In the size case the three bodies need 4 + 4 + 4 = 12 bytes, over the limit of 10, so the oldest
// goes and 8 remain; a body over the limit by itself is never stored.
TEST(OutboxTests, KeepsTheNewestBodiesWithinBothLimits) {
  const struct {
    const char* name;
    std::size_t maxCount, maxBytes;
    std::vector<std::string> stored, kept;
  } cases[] = {
      {"within limits", 5, 100, {"a", "b"}, {"a", "b"}},
      {"count limit drops the oldest", 3, 100, {"1", "2", "3", "4", "5"}, {"3", "4", "5"}},
      {"size limit drops the oldest", 10, 10, {"aaaa", "bbbb", "cccc"}, {"bbbb", "cccc"}},
      {"a body over the size limit is not kept", 10, 4, {"ok", "too long"}, {"ok"}},
      {"nothing is kept with a count of 0", 0, 100, {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TemporaryFolder folder;
    Outbox outbox(folder.path() / "outbox", c.maxCount, c.maxBytes);
    for (const auto& body : c.stored) outbox.store(body);
    EXPECT_EQ(keptBodies(outbox), c.kept);
  }
}

// Only the stored body is listed, not the partial file or the text file; the kept file is readable
// and writable by its owner alone.
TEST(OutboxTests, FilesArePrivateAndOddEntriesAreIgnored) {
  testsupport::TemporaryFolder folder;
  Outbox outbox(folder.path());
  ASSERT_TRUE(outbox.store("{}"));
  testsupport::writeFile(folder.path() / ".half-written.json.partial", "{");
  testsupport::writeFile(folder.path() / "notes.txt", "x");
  const auto files = outbox.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(outbox.read(folder.path() / "missing.json"));
}

}  // namespace
}  // namespace velloran
