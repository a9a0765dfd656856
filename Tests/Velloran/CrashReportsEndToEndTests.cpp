/*
 * Runs the crash-report probe program as a child process inside an app bundle and home folder made
 * for each test, and checks what reaches a loopback ReportServer. The constructor copies the probe
 * into Probe.app and writes an Info.plist that names the server's endpoint; run() spawns it with
 * HOME set to that folder and collects its standard output and how it ended. Tests chain runs: a
 * crashing run should leave a report in the pending folder, a later launch run should send it, and
 * expectScrubbed checks that the sent event carries no identifying fields and no home path. Other
 * tests cover switching reports off, refused sends kept in the outbox, removable-media paths and
 * app hangs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/ProcessInfo.hpp"
#include "Tests/Support/ReportServer.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// How one run of the probe ended; a default ProbeRun also stands for a run that could not be
// started.
struct ProbeRun {
  // The exit status, or -1 when a signal ended the probe.
  int status = -1;
  // The signal that ended it, or 0.
  int signal = 0;
  // Everything the probe wrote to standard output, e.g. "reporting=1\n".
  std::string output;
};

// The probe in its own app bundle inside a home folder of the test's own, with that home's
// caches and defaults. The bundle's information dictionary names the loopback server.
class CrashReportsEndToEndTests : public ::testing::Test {
 protected:
  // Members are built before this body runs, so folder_ exists and server_ already has its
  // endpoint.
  CrashReportsEndToEndTests() {
    const fs::path macOS = home() / "Probe.app/Contents/MacOS";
    fs::create_directories(macOS);
    // copy_file throws when the target exists; each test's folder is new, so it never does.
    fs::copy_file(VELLORAN_CRASH_REPORTS_PROBE, probe());
    // The endpoint is spliced between two raw strings, making the server's address the bundle's
    // endpoint.
    testsupport::writeFile(
        home() / "Probe.app/Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>test.velloran.crashprobe</string>
  <key>CFBundleShortVersionString</key><string>1.2.3</string>
  <key>CFBundleVersion</key><string>42</string>
  <key>VelloranCrashReportEndpoint</key><string>)" + server_.endpoint() +
                                                      R"(</string>
</dict></plist>
)");
  }

  fs::path home() const { return folder_.path(); }
  fs::path probe() const { return home() / "Probe.app/Contents/MacOS/CrashReportsProbe"; }
  // With XDG_CACHE_HOME unset in run(), the probe's caches are expected under $HOME/.cache, in a
  // folder named after the bundle identifier.
  fs::path pendingFolder() const {
    return home() / ".cache/test.velloran.crashprobe/CrashReports/pending";
  }
  // The error_code overloads make a missing folder yield an empty list instead of throwing; any
  // error ends the walk.
  static std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      found.push_back(entry->path());
    }
    return found;
  }
  std::vector<fs::path> pendingReports() const { return filesIn(pendingFolder()); }
  std::vector<fs::path> outboxFiles() const {
    return filesIn(home() / ".cache/test.velloran.crashprobe/CrashReports/outbox");
  }

  // homeVariable_, when set, gives the probe another spelling of the same home folder.
  ProbeRun run(const std::string& mode) {
    auto environment = testsupport::crashingProgramEnvironment();
    environment.insert({{"HOME", homeVariable_.value_or(home()).string()},
                        {"XDG_CACHE_HOME", std::nullopt},
                        {"XDG_CONFIG_HOME", std::nullopt}});
    int output[2];
    // O_CLOEXEC keeps the pipe out of the child except for standard output, which dup2 makes an
    // inheritable copy; on failure the default result (status -1, signal 0) fails the tests'
    // expectations.
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    const pid_t child = testsupport::spawnProgram(probe().string(), {mode}, environment,
                                                  [&] { ::dup2(output[1], STDOUT_FILENO); });
    ::close(output[1]);
    ProbeRun result;
    char buffer[256];
    ssize_t count = 0;
    // read returns 0 only once every write end is closed, which is why the parent closes its copy
    // first; EINTR retries, other errors stop reading.
    while ((count = ::read(output[0], buffer, sizeof buffer)) != 0) {
      if (count > 0) result.output.append(buffer, static_cast<std::size_t>(count));
      if (count < 0 && errno != EINTR) break;
    }
    ::close(output[0]);
    int status = 0;
    // Retried on EINTR so the child is always reaped.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A terminated child either exited or was signalled, so only one of these fields is set.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

  // Every text in the JSON document.
  static void collectTexts(const json& value, std::vector<std::string>& texts) {
    // Iterating a JSON object yields its values, so keys are not collected.
    if (value.is_string()) texts.push_back(value.get<std::string>());
    if (value.is_structured()) {
      for (const auto& member : value) collectTexts(member, texts);
    }
  }

  // Fails on any string holding the home folder followed by "/", and needs the probe's image
  // listed with its path abbreviated to "~".
  void expectScrubbed(const json& event) {
    EXPECT_FALSE(event.contains("user"));
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_FALSE(event.contains("breadcrumbs"));
    EXPECT_FALSE(event["contexts"].contains("culture"));
    EXPECT_FALSE(event["contexts"]["app"].contains("device_app_hash"));
    EXPECT_EQ(event["contexts"]["app"]["app_identifier"], "test.velloran.crashprobe");
    EXPECT_EQ(event["release"], "test.velloran.crashprobe@1.2.3+42");
    std::vector<std::string> texts;
    collectTexts(event, texts);
    for (const auto& text : texts) {
      EXPECT_EQ(text.find(home().string() + "/"), std::string::npos) << text;
    }
    bool listsProbe = false;
    for (const auto& image : event["debug_images"]) {
      // value() with a default skips images that have no code_file.
      listsProbe |= image.value("code_file", "") == "~/Probe.app/Contents/MacOS/CrashReportsProbe";
    }
    EXPECT_TRUE(listsProbe) << "the probe's own image, under the home folder, abbreviated";
  }

  testsupport::TemporaryFolder folder_;
  testsupport::ReportServer server_;
  // $HOME as the probe is given it, when not home() itself.
  std::optional<fs::path> homeVariable_;
};

// Both cases share one server, so `sent` counts events across cases.
TEST_F(CrashReportsEndToEndTests, ACrashLeavesAReportThatTheNextStartSendsOnceScrubbed) {
  const struct {
    const char* mode;
    int signal;
    const char* exception;
  } cases[] = {{"enable-and-crash", SIGSEGV, "SIGSEGV"}, {"enable-and-abort", SIGABRT, "SIGABRT"}};
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto crashed = run(c.mode);
    // The crash handler lets the process die by the original signal.
    EXPECT_EQ(crashed.signal, c.signal) << "the process ends as it would have";
    const auto reports = pendingReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].extension(), ".crash");
    EXPECT_EQ(server_.bodies().size(), sent) << "nothing is sent from inside the crash";

    const auto launched = run("launch");
    EXPECT_EQ(launched.status, 0);
    EXPECT_EQ(launched.output, "reporting=1\n");
    const auto events = server_.events();
    // The launch sends exactly one new event: the pending report.
    ASSERT_EQ(events.size(), ++sent);
    const auto& event = events.back();
    EXPECT_EQ(event["level"], "fatal");
    ASSERT_EQ(event["exceptions"].size(), 1u);
    const auto& exception = event["exceptions"][0];
    EXPECT_EQ(exception["type"], c.exception);
    EXPECT_EQ(exception["mechanism"]["type"], "signal");
    const auto& frames = exception["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    bool inProbe = false;
    for (const auto& frame : frames) {
      inProbe |= frame.value("package", "") == "~/Probe.app/Contents/MacOS/CrashReportsProbe";
    }
    EXPECT_TRUE(inProbe) << "the crashing stack runs through the probe: " << frames.dump();
    // Only the SIGSEGV case faults in the probe's own code, so only there must the innermost frame
    // be the probe.
    if (c.signal == SIGSEGV) {
      EXPECT_EQ(frames[0].value("package", ""), "~/Probe.app/Contents/MacOS/CrashReportsProbe")
          << "the innermost frame is the faulting instruction";
    }
    expectScrubbed(event);
    EXPECT_TRUE(pendingReports().empty());

    // The report was removed after sending, so a third run sends nothing.
    EXPECT_EQ(run("launch").status, 0);
    EXPECT_EQ(server_.events().size(), sent) << "a report is sent once";
  }
}

// The probe's own path is resolved, so with $HOME a link it names the home folder another way.
TEST_F(CrashReportsEndToEndTests, AHomeReachedThroughALinkLeavesNoPathInAReport) {
  // The link lies inside the home folder itself and is what the probe gets as $HOME.
  homeVariable_ = home() / "linked-home";
  fs::create_directory_symlink(home(), *homeVariable_);
  EXPECT_EQ(run("enable-and-crash").signal, SIGSEGV);
  EXPECT_EQ(run("launch").status, 0);
  const auto events = server_.events();
  ASSERT_EQ(events.size(), 1u);
  expectScrubbed(events[0]);
  // Neither the resolved home nor the linked spelling may appear anywhere in the event.
  EXPECT_EQ(events[0].dump().find(homeVariable_->string()), std::string::npos);
}

TEST_F(CrashReportsEndToEndTests, NothingReachesTheServerWhenTheChoiceIsOff) {
  // Never switched on: a crash leaves nothing and the next launch sends nothing.
  EXPECT_EQ(run("launch-and-crash").signal, SIGSEGV);
  EXPECT_TRUE(pendingReports().empty());
  EXPECT_EQ(run("launch").output, "reporting=0\n");

  // Switched off after a crash: the report is deleted, unsent.
  EXPECT_EQ(run("enable-and-crash").signal, SIGSEGV);
  // Disabling deletes the pending report left by the crash.
  EXPECT_EQ(run("disable").status, 0);
  EXPECT_EQ(run("launch").output, "reporting=0\n");
  EXPECT_TRUE(pendingReports().empty());
  EXPECT_TRUE(server_.bodies().empty());
}

// Switching reports off deletes what waits to be sent, a crash's report and an event that the
// server could not take, so that switching them on again later sends none of it.
TEST_F(CrashReportsEndToEndTests, SwitchingOffDeletesWhatIsQueued) {
  EXPECT_EQ(run("enable-and-crash").signal, SIGSEGV);
  // A 503 answer makes the sender keep the event in the outbox.
  server_.answerWith(503);
  EXPECT_EQ(run("launch").output, "reporting=1\n");
  ASSERT_EQ(server_.bodies().size(), 1u);
  ASSERT_EQ(outboxFiles().size(), 1u) << "the refused event is kept for a later start";
  EXPECT_EQ(run("enable-and-crash").signal, SIGSEGV);
  ASSERT_EQ(pendingReports().size(), 1u);

  // Switching off must empty both the pending folder and the outbox.
  EXPECT_EQ(run("disable").status, 0);
  EXPECT_TRUE(pendingReports().empty());
  EXPECT_TRUE(outboxFiles().empty());

  server_.answerWith(200);
  const auto sent = server_.bodies().size();
  // Enabling sends what is waiting, and nothing waits any more.
  EXPECT_EQ(run("enable").output, "reporting=1\n");
  EXPECT_EQ(server_.bodies().size(), sent) << "nothing queued before the switch is sent";
}

// An app started from removable media lies in the user's folder there, which the desktop names
// after the user, as it does the home folder. The report of a crash there is made as one would
// be: the probe's real report, its paths moved from the home folder to the media folder.
TEST_F(CrashReportsEndToEndTests, TheUserNameOfAMediaFolderLeavesNoTraceInAReport) {
  // The media folder is named after the real user, so that name must be known.
  const auto user = ProcessInfo::userName();
  ASSERT_TRUE(user);
  for (const auto& media : {"/run/media/", "/media/"}) {
    SCOPED_TRACE(media);
    const std::string folder = std::string(media) + *user + "/Stick";
    EXPECT_EQ(run("enable-and-crash").signal, SIGSEGV);
    const auto reports = pendingReports();
    ASSERT_EQ(reports.size(), 1u);
    auto report = testsupport::readFile(reports[0]);
    // Canonical, because the report holds the paths the system resolved.
    const std::string home = fs::canonical(this->home()).string();
    ASSERT_NE(report.find(home + "/Probe.app"), std::string::npos);
    // Each search restarts where the last replacement began; the media folder never contains the
    // home path, so the loop ends.
    for (auto at = report.find(home); at != std::string::npos; at = report.find(home, at))
      report.replace(at, home.size(), folder);
    testsupport::writeFile(reports[0], report);

    const auto sent = server_.events().size();
    EXPECT_EQ(run("launch").status, 0);
    const auto events = server_.events();
    ASSERT_EQ(events.size(), sent + 1);
    const auto& event = events.back();
    std::vector<std::string> texts;
    collectTexts(event, texts);
    for (const auto& text : texts) {
      // No "<media>/<user>/" may be left in any string.
      EXPECT_EQ(text.find(std::string(media) + *user + "/"), std::string::npos) << text;
    }
    const std::string abbreviated =
        std::string(media) + "~/Stick/Probe.app/Contents/MacOS/CrashReportsProbe";
    bool listsProbe = false;
    for (const auto& image : event["debug_images"])
      listsProbe |= image.value("code_file", "") == abbreviated;
    EXPECT_TRUE(listsProbe) << event["debug_images"].dump();
    EXPECT_EQ(event["exceptions"][0]["stacktrace"]["frames"][0].value("package", ""), abbreviated);
  }
}

TEST_F(CrashReportsEndToEndTests, AMainThreadBlockedForThreeSecondsGivesOneAppHangEvent) {
  // The probe serves its loop for 600 ms, blocks the main thread for 3 s, then serves another 1.5
  // s so the hang event can go out.
  const auto hung = run("enable-and-hang");
  EXPECT_EQ(hung.status, 0);
  EXPECT_EQ(hung.output, "reporting=1\n");
  const auto events = server_.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events.back();
  ASSERT_EQ(event["exceptions"].size(), 1u);
  EXPECT_EQ(event["exceptions"][0]["mechanism"]["type"], "AppHang");
  // Only the blocked main thread is reported, with its stack running through the probe.
  ASSERT_EQ(event["threads"].size(), 1u);
  const auto& thread = event["threads"][0];
  EXPECT_TRUE(thread["main"].get<bool>());
  ASSERT_TRUE(thread.contains("stacktrace")) << "the blocked main thread's stack";
  bool inProbe = false;
  for (const auto& frame : thread["stacktrace"]["frames"]) {
    inProbe |= frame.value("package", "") == "~/Probe.app/Contents/MacOS/CrashReportsProbe";
  }
  EXPECT_TRUE(inProbe);
  expectScrubbed(event);
}

}  // namespace
}  // namespace velloran
