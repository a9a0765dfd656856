#include "SystemAudio/AppResolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tests/SystemAudio/AppResolverFixture.hpp"

// This program offers the responsibility function itself (it is linked with its symbols
// exported), so the resolver finds it through its ordinary run-time lookup. Each test says which
// process is responsible for which; any other process is responsible for itself, as the system
// answers for a process that started on its own.
namespace {

std::mutex answersLock;
std::map<std::int32_t, std::int32_t> answers;

void setResponsible(std::int32_t pid, std::int32_t responsible) {
  const std::lock_guard lock(answersLock);
  answers[pid] = responsible;
}

void clearResponsible() {
  const std::lock_guard lock(answersLock);
  answers.clear();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t
responsibility_get_pid_responsible_for_pid(std::int32_t pid) {
  const std::lock_guard lock(answersLock);
  const auto found = answers.find(pid);
  return found == answers.end() ? pid : found->second;
}

namespace velloran {
namespace {

using AppResolver::Identity;
using apptest::AppResolverFixture;

class AppResolverTests : public AppResolverFixture {
 protected:
  void TearDown() override {
    clearResponsible();
    AppResolverFixture::TearDown();
  }

  Identity playerIdentity() const { return identity("com.example.player", "Player", playerBundle); }
};

TEST(AppResolverLookupTests, FindsTheResponsibilityFunctionOfTheRunningProgram) {
  EXPECT_EQ(AppResolver::responsiblePID(), &responsibility_get_pid_responsible_for_pid);
}

TEST_F(AppResolverTests, AttributesEachProcessToTheBundleAroundItsExecutable) {
  const struct {
    const char* label;
    std::int32_t pid;
    Identity expected;
  } cases[] = {
      {"bundle with identifier", player->pid(), playerIdentity()},
      // No identifier: the decoded path (with its space, not "%20") is the identity.
      {"bundle without identifier", tool->pid(),
       identity(toolBundle.string(), "My Tool", toolBundle)},
      {"helper nested in another application", browserHelper->pid(),
       identity("com.example.browser", "Browser", browserBundle)},
      {"application in an Applications folder of a bundle", suiteTool->pid(),
       identity("com.example.suite.tool", "Tool", suiteToolBundle)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AppResolver::resolve(c.pid), c.expected);
  }
  // The URL keeps the space encoded; the identity does not.
  const auto resolvedTool = AppResolver::resolve(tool->pid());
  ASSERT_TRUE(resolvedTool);
  EXPECT_THAT(resolvedTool->bundleURL.absoluteString(), testing::EndsWith("/My%20Tool.app/"));
  EXPECT_THAT(resolvedTool->id.rawValue(), testing::EndsWith("/My Tool.app"));
}

TEST_F(AppResolverTests, ReadsTheExecutablePathOfAProcess) {
  EXPECT_EQ(AppResolver::executablePath(player->pid()),
            (playerBundle / "Contents/MacOS/Player").string());
  EXPECT_EQ(AppResolver::executablePath(tool->pid()),
            (toolBundle / "Contents/MacOS/My Tool").string());
}

TEST_F(AppResolverTests, BundleAroundTheProcessWinsOverItsResponsibleProcess) {
  setResponsible(player->pid(), browserHelper->pid());
  setResponsible(browserHelper->pid(), player->pid());
  // An unreadable bundle found around the process is final: no fallback to the responsible one.
  setResponsible(broken->pid(), player->pid());

  EXPECT_EQ(AppResolver::resolve(player->pid()), playerIdentity());
  EXPECT_EQ(AppResolver::resolve(browserHelper->pid()),
            identity("com.example.browser", "Browser", browserBundle));
  EXPECT_EQ(AppResolver::resolve(broken->pid()), std::nullopt);
}

TEST_F(AppResolverTests, HelperOutsideAnyBundleBelongsToItsResponsibleApplication) {
  const std::int32_t dead = deadPID();
  const struct {
    const char* label;
    std::int32_t responsible;
    std::optional<Identity> expected;
  } cases[] = {
      {"responsible for itself", helper->pid(), std::nullopt},
      {"responsible process in a bundle", player->pid(), playerIdentity()},
      {"responsible process in a nested bundle", browserHelper->pid(),
       identity("com.example.browser", "Browser", browserBundle)},
      {"no responsible process", 0, std::nullopt},
      {"negative answer", -1, std::nullopt},
      {"responsible process gone", dead, std::nullopt},
      {"responsible process outside any bundle", static_cast<std::int32_t>(::getpid()),
       std::nullopt},
      {"responsible process in an unreadable bundle", broken->pid(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    setResponsible(helper->pid(), c.responsible);
    EXPECT_EQ(AppResolver::resolve(helper->pid()), c.expected);
  }
}

TEST_F(AppResolverTests, ExecutablePathThatIsNotUTF8CountsAsNoPath) {
  EXPECT_EQ(AppResolver::executablePath(badName->pid()), std::nullopt);
  EXPECT_EQ(AppResolver::resolve(badName->pid()), std::nullopt);
  // With no path of its own, the process is attributed through its responsible process.
  setResponsible(badName->pid(), player->pid());
  EXPECT_EQ(AppResolver::resolve(badName->pid()), playerIdentity());
  // And a responsible process whose path is not UTF-8 gives no bundle either.
  setResponsible(helper->pid(), badName->pid());
  EXPECT_EQ(AppResolver::resolve(helper->pid()), std::nullopt);
}

TEST_F(AppResolverTests, ProcessThatIsGoneOrNeverWasGivesNone) {
  const std::int32_t dead = deadPID();
  for (const std::int32_t pid : {dead, 0, -1}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(AppResolver::executablePath(pid), std::nullopt);
    EXPECT_EQ(AppResolver::resolve(pid), std::nullopt);
  }
}

// Run on its own (as CTest runs each test), this also makes the first lookup of the
// responsibility function from several threads at once.
TEST_F(AppResolverTests, ResolvesFromSeveralThreadsAtOnce) {
  setResponsible(helper->pid(), player->pid());
  const std::vector<std::int32_t> pids = {player->pid(), tool->pid(), browserHelper->pid(),
                                          broken->pid(), helper->pid()};
  const std::vector<std::optional<Identity>> expected = {
      playerIdentity(), identity(toolBundle.string(), "My Tool", toolBundle),
      identity("com.example.browser", "Browser", browserBundle), std::nullopt, playerIdentity()};

  constexpr int kThreads = 4;
  std::vector<std::vector<std::optional<Identity>>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&pids, &result = results[static_cast<std::size_t>(t)]] {
        for (int round = 0; round < 20; ++round) {
          for (const std::int32_t pid : pids) result.push_back(AppResolver::resolve(pid));
        }
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), 20 * pids.size());
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i], expected[i % pids.size()]);
  }
}

}  // namespace
}  // namespace velloran
