#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/FileAccess.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// A cleaner runs while another writer of the same file is at work (a second open of the file
// takes a lock of its own, as another process would): it may take no temporary file that a
// writer still needs, so every write succeeds and leaves nothing behind.
TEST(FileAccessTests, RemovingStaleTemporariesNeverTakesALiveWritersFile) {
  testsupport::TemporaryFolder folder;
  const fs::path file = folder.path() / "app.corbelwick.velloran.plist";
  std::atomic<bool> writing = true;
  std::thread cleaner([&] {
    while (writing) fileaccess::removeStaleTemporaries(file);
  });
  std::vector<int> failures;
  std::string contents;
  for (int write = 0; write < 300; ++write) {
    contents = "write " + std::to_string(write);
    const std::vector<std::uint8_t> bytes(contents.begin(), contents.end());
    if (const int error = fileaccess::writeFileAtomically(file, bytes, 0600)) {
      failures.push_back(error);
    }
  }
  writing = false;
  cleaner.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " writes failed, first with errno "
                                << failures.front();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{file.filename()});
  EXPECT_EQ(testsupport::readFile(file), contents);
}

}  // namespace
}  // namespace velloran
