/*
 * Tests how the module's resource bundle is found: findModuleBundle takes a list of optional
 * candidate folders in order and returns the bundle inside the first one that holds a
 * kModuleBundleName directory. Empty entries are passed over, and the call dies with a message
 * when no candidate holds the bundle. The program's own candidate list and the moduleBundle
 * accessor are checked at the end.
 */
#include "MixerFeature/ModuleBundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

URL bundleIn(const URL& folder) {
  return folder.appendingPathComponent(kModuleBundleName, true);
}

class ModuleBundleTest : public ::testing::Test {
 protected:
  // A candidate folder, holding the module bundle or not.
  URL candidate(const std::string& name, bool holdsBundle) const {
    const fs::path folder = temporary_.path() / name;
    // With holdsBundle the bundle directory itself is created, so the folder holds it; otherwise
    // only the bare folder exists.
    fs::create_directories(holdsBundle ? folder / kModuleBundleName : folder);
    return URL::fileURL(folder.string(), true);
  }

  testsupport::TemporaryFolder temporary_;
};

TEST_F(ModuleBundleTest, TheFirstCandidateThatHoldsTheBundleWins) {
  const URL empty = candidate("empty", false);
  const URL first = candidate("first", true);
  const URL second = candidate("second", true);
  EXPECT_EQ(findModuleBundle({first, second, empty}).bundleURL(), bundleIn(first));
  // Order decides between two folders that both hold the bundle, not their names.
  EXPECT_EQ(findModuleBundle({std::nullopt, empty, second, first}).bundleURL(), bundleIn(second));
}

TEST_F(ModuleBundleTest, StopsWhenNoCandidateHoldsTheBundle) {
  // The threadsafe style re-runs the test program for the death check instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const URL empty = candidate("empty", false);
  // A file of the bundle's name is not a bundle.
  const URL withFile = candidate("file", false);
  testsupport::writeFile(fs::path(withFile.path()) / kModuleBundleName, "");
  EXPECT_DEATH(findModuleBundle({std::nullopt, empty, withFile}),
               "unable to find bundle named MixerFeature_MixerFeature");
}

TEST(ModuleBundleOfTheProgramTest, IsFoundInTheMainBundlesResourceFolder) {
  const Bundle& main = Bundle::main();
  const auto candidates = moduleBundleCandidates();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], main.resourceURL());
  // This module is linked into the test program itself.
  EXPECT_EQ(candidates[1], main.resourceURL());
  EXPECT_EQ(candidates[2], main.bundleURL());
  EXPECT_EQ(moduleBundle().bundleURL(), bundleIn(main.resourceURL()));
  // moduleBundle hands back the same object on every call.
  EXPECT_EQ(&moduleBundle(), &moduleBundle());
}

}  // namespace
}  // namespace velloran
