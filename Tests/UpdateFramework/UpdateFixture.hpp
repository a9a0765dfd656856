#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/Clock.hpp"
#include "Platform/UpdateFramework/StandardUpdaterController.hpp"
#include "Platform/UpdateFramework/UpdateFeed.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"
#include "Tests/Support/TestSupport.hpp"
#include "Tests/UpdateFramework/FeedServer.hpp"

namespace velloran::testing {

// One release for a feed.
struct Release {
  std::string version;
  std::string displayVersion;
  std::optional<std::string> minimumSystem = std::nullopt;
  std::string url = "http://127.0.0.1:1/none";
  std::uint64_t length = 1;
  std::string signature = "c2lnbmF0dXJl";
  std::string notes = "Fixes and improvements.";
};

inline std::string feedOf(const std::vector<Release>& releases) {
  std::string feed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:velloran="urn:app.corbelwick.velloran:update-feed"><channel>
<title>Velloran</title>)";
  for (const auto& release : releases) {
    feed += "<item><title>Velloran " + release.displayVersion + "</title>";
    feed += "<velloran:version>" + release.version + "</velloran:version>";
    feed +=
        "<velloran:shortVersionString>" + release.displayVersion + "</velloran:shortVersionString>";
    if (release.minimumSystem) {
      feed += "<velloran:minimumSystemVersion>" + *release.minimumSystem +
              "</velloran:minimumSystemVersion>";
    }
    feed += "<description>" + release.notes + "</description>";
    feed += "<enclosure url=\"" + release.url + "\" length=\"" + std::to_string(release.length) +
            "\" type=\"application/octet-stream\" velloran:signature=\"" + release.signature +
            "\"/></item>";
  }
  return feed + "</channel></rss>";
}

// Lets a reader of the named pipe at `pipe` go on: opens the pipe's writing end as soon as a reader
// waits there (for at most ten seconds) and closes it, so that the reader sees the end of the file.
// Whether a reader was there. A reader that no writer comes for waits for good, and no stop request
// reaches it.
inline bool releasePipeReader(const std::filesystem::path& pipe) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      ::close(writer);
      return true;
    }
    // No reader yet.
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A user interface whose windows the test answers; it records what was shown.
class ScriptedUserInterface final : public UpdateUserInterface {
 public:
  std::vector<std::string> shown;
  std::function<void(Choice)> updateReply;
  std::function<void()> alertReply;
  // The progress window's Cancel, while it shows.
  std::function<void()> cancelReply;
  // What each error alert said went wrong.
  std::vector<std::string> errors;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  int broughtForward = 0;

  void showUpdateFound(const std::string& appName, const std::string& runningVersion,
                       const UpdateItem& item, std::function<void(Choice)> reply) override {
    shown.push_back("update " + appName + " " + item.displayVersion + " over " + runningVersion +
                    ": " + item.releaseNotes.value_or(""));
    updateReply = std::move(reply);
  }
  void showUpToDate(const std::string&, const std::string& runningVersion,
                    NoUpdateFoundReason reason, const std::optional<std::string>& latestVersion,
                    std::function<void()> acknowledged) override {
    shown.push_back("up to date " + runningVersion + " reason " +
                    std::to_string(static_cast<int>(reason)) + " latest " +
                    latestVersion.value_or("-"));
    alertReply = std::move(acknowledged);
  }
  void showError(const std::string& title, const UpdateError& error,
                 std::function<void()> acknowledged) override {
    shown.push_back("error " + title + " code " + std::to_string(error.code));
    errors.push_back(error.description);
    alertReply = std::move(acknowledged);
  }
  void showInstallProgress(const std::string& appName, const UpdateItem& item,
                           std::function<void()> cancel) override {
    shown.push_back("installing " + appName + " " + item.displayVersion);
    cancelReply = std::move(cancel);
  }
  void updateInstallProgress(std::uint64_t received, std::uint64_t total) override {
    progress.emplace_back(received, total);
  }
  void closeInstallProgress() override {
    shown.push_back("install ended");
    cancelReply = nullptr;
  }
  void bringForward() override { ++broughtForward; }

  void answer(Choice choice) {
    auto reply = std::exchange(updateReply, nullptr);
    ASSERT_TRUE(reply) << "no update window is waiting";
    reply(choice);
  }
  void acknowledge() {
    auto reply = std::exchange(alertReply, nullptr);
    ASSERT_TRUE(reply) << "no alert is waiting";
    reply();
  }
};

// Delegates that write down every call, in order.
class RecordingDelegates final : public UpdaterDelegate, public UserDriverDelegate {
 public:
  std::vector<std::string> calls;
  bool gentle = true;

  void foundValidUpdate(const UpdateItem& item) override {
    calls.push_back("foundValidUpdate " + item.displayVersion);
  }
  void foundNoUpdate(const UpdateError& error) override {
    const auto reason = error.userInfo.find(UpdateError::noUpdateFoundReasonKey);
    calls.push_back("foundNoUpdate " + (reason != error.userInfo.end() && reason->second.asInteger()
                                            ? std::to_string(*reason->second.asInteger())
                                            : std::string("?")));
  }
  void finishedUpdateCycle(UpdateCheckKind kind, const std::optional<UpdateError>& error) override {
    calls.push_back("finished " + std::to_string(static_cast<int>(kind)) + " " +
                    (error ? std::to_string(error->code) : std::string("ok")));
  }
  bool allowsGentleReminders() override { return gentle; }
  bool shouldShowScheduledUpdate() override { return false; }
  void willShowUpdate(bool handledByFramework, const UpdateItem& item) override {
    calls.push_back(std::string("willShowUpdate ") + (handledByFramework ? "framework " : "app ") +
                    item.displayVersion);
  }
  void userAttentionReceived() override { calls.push_back("userAttentionReceived"); }
  void sessionWillFinish() override { calls.push_back("sessionWillFinish"); }
  void modalAlertWillShow() override { calls.push_back("modalAlertWillShow"); }
  void modalAlertDidShow() override { calls.push_back("modalAlertDidShow"); }

  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A host app on a manual clock, with its feed on a loopback server and a scripted interface.
class UpdateTest : public ConcurrencyTest {
 protected:
  void SetUp() override {
    ConcurrencyTest::SetUp();
    defaults = UserDefaults::suite("app.corbelwick.velloran.update-tests");
    info = {
        {"CFBundleIdentifier", "app.corbelwick.velloran"},
        {"CFBundleName", "Velloran"},
        {"CFBundleVersion", "34"},
        {"CFBundleShortVersionString", "1.2"},
        {std::string(UpdaterSettings::feedURLKey), server.url("/feed.xml")},
    };
  }

  UpdaterHost host() {
    return UpdaterHost{
        .bundlePath = folder.path() / "Velloran.app",
        .infoDictionary = info,
        .defaults = defaults,
        .runLoop = runLoop(),
        .now = [clock = clock, start = clockStart] { return dateAt(*clock, start); },
        .systemVersion = "6.1.0",
        .signature = std::nullopt,
        .userInterface = ui,
        .launch =
            [this](const std::filesystem::path& executable, std::stop_token) {
              relaunched.push_back(executable);
              return launchFailure;
            },
        .quit = [this] { ++quits; },
        .limits = {},
    };
  }

  // A host whose update, once chosen, installs until it is cancelled: its archive trickles in,
  // over an installed app it would replace. Its key and signature are merely well formed.
  UpdaterHost installingHost(std::shared_ptr<UpdateUserInterface> userInterface) {
    server.trickle("/Velloran.tar.gz", std::string(4096, 'x'), std::chrono::milliseconds(20));
    server.serve("/feed.xml", feedOf({Release{.version = "35",
                                              .displayVersion = "1.3",
                                              .url = server.url("/Velloran.tar.gz"),
                                              .length = 4096,
                                              .signature = std::string(86, 'A') + "=="}}));
    testsupport::writeFile(folder.path() / "Velloran.app" / "Contents" / "Info.plist",
                           "<plist version=\"1.0\"><dict/></plist>");
    info.insert_or_assign(std::string(UpdaterSettings::publicKeyKey), std::string(43, 'A') + "=");
    auto result = host();
    result.signature = SigningInformation{"app.corbelwick.velloran", "TEAMA"};
    result.userInterface = std::move(userInterface);
    return result;
  }

  // The test's run loop as the main thread, and the manual clock's timers.
  UpdaterRunLoop runLoop() {
    return UpdaterRunLoop{
        .post = [loop = loop](std::function<void()> job) { loop->enqueue(std::move(job)); },
        .now = [clock = clock] { return clock->now().time_since_epoch(); },
        .schedule =
            [clock = clock](std::chrono::nanoseconds deadline, std::function<void()> fire) {
              return clock->schedule(Instant(deadline), std::move(fire));
            },
        .cancel = [clock = clock](UpdaterRunLoop::TimerID timer) { clock->cancel(timer); },
    };
  }
  // The manual clock's time as the run loop's clock gives it.
  std::chrono::nanoseconds uptime() const { return clock->now().time_since_epoch(); }

  std::unique_ptr<StandardUpdaterController> makeController() {
    return std::make_unique<StandardUpdaterController>(false, delegates, delegates, host());
  }

  static Date dateAt(const ManualClock& clock, Instant start) {
    return Date{kStartDate + std::chrono::duration<double>(clock.now() - start).count()};
  }
  Date now() const { return dateAt(*clock, clockStart); }

  void advance(ContinuousClock::duration by) {
    clock->advance(by);
    loop->drain();
  }

  // Serves the main loop until `done` holds, for at most ten seconds.
  bool settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    loop->runUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    return done();
  }

  static constexpr double kStartDate = 800'000'000;

  testsupport::TemporaryFolder folder;
  testsupport::ScopedEnvironment config{"XDG_CONFIG_HOME", folder.path().string()};
  testsupport::ScopedEnvironment noProxy{"no_proxy", "*"};
  FeedServer server;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Instant clockStart = clock->now();
  std::shared_ptr<UserDefaults> defaults;
  PlistValue::Dictionary info;
  std::shared_ptr<ScriptedUserInterface> ui = std::make_shared<ScriptedUserInterface>();
  RecordingDelegates delegates;
  // What the controller launched, written on its own thread before the main thread hears the end.
  std::vector<std::filesystem::path> relaunched;
  // Why launching the new version fails, when it does.
  std::optional<std::string> launchFailure;
  int quits = 0;
};

}  // namespace velloran::testing
