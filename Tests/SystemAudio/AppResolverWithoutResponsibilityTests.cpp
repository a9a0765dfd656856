#include <gtest/gtest.h>

#include <optional>

#include "SystemAudio/AppResolver.hpp"
#include "Tests/SystemAudio/AppResolverFixture.hpp"

// This program offers no responsibility function, as a system without one: helpers outside any
// bundle then belong to no application, and everything else resolves as usual.
namespace velloran {
namespace {

using AppResolverWithoutResponsibilityTests = apptest::AppResolverFixture;

TEST_F(AppResolverWithoutResponsibilityTests, HelpersAreNotAttributedAndBundlesStillAre) {
  EXPECT_EQ(AppResolver::responsiblePID(), nullptr);
  EXPECT_EQ(AppResolver::resolve(helper->pid()), std::nullopt);
  EXPECT_EQ(AppResolver::resolve(badName->pid()), std::nullopt);
  EXPECT_EQ(AppResolver::resolve(player->pid()),
            identity("com.example.player", "Player", playerBundle));
}

}  // namespace
}  // namespace velloran
