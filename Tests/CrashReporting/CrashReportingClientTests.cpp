/*
 * Drives the process-wide crash-reporting client end to end against a local report server: each
 * test starts the client, captures events or breadcrumbs, flushes, then checks what the server
 * received or what was left in the outbox and pending folders. The fixture points XDG_CACHE_HOME
 * at a temporary folder for every test, sets an empty main-thread scheduler before each test and
 * closes the client after it. HalfWayWriter forks a child that holds the partial-file writer lock
 * with an incomplete file open, so start-up cleanup can be checked against a live writer. The
 * client is reached only through static calls, so tests close it before starting it again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/CrashReporting/CrashReporting.hpp"
#include "Platform/CrashReporting/Outbox.hpp"
#include "Platform/CrashReporting/PartialFiles.hpp"
#include "Tests/Support/ReportServer.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Time limit for every flush that must succeed; the tests assert that flush returns true within
// it.
constexpr auto kFlush = 10s;

class CrashReportingClientTests : public ::testing::Test {
 protected:
  // An empty scheduler is set before each test, so no test inherits a scheduler that an earlier
  // one installed.
  void SetUp() override { CrashReporting::setMainThreadScheduler({}); }
  // Closes the client even when an assertion ended the test early, so the next test can start a
  // fresh one.
  void TearDown() override { CrashReporting::close(); }

  // Starts the client aimed at this fixture's server; configure runs after the endpoint is set, so
  // a test can change any option, the endpoint included.
  void start(const std::function<void(CrashReportOptions&)>& configure = {}) {
    CrashReporting::start([&](CrashReportOptions& options) {
      options.endpoint = server_.endpoint();
      if (configure) configure(options);
    });
    // ASSERT_TRUE here returns only from this helper, not from the calling test.
    ASSERT_TRUE(CrashReporting::isEnabled());
  }

  static CrashEvent eventWithMessage(std::string message) {
    CrashEvent event;
    event.message = std::move(message);
    return event;
  }

  Outbox outbox() const { return Outbox(CrashReporting::reportsFolder() / "outbox"); }

  // Declared before caches_, which reads its path while being built; members are built in
  // declaration order and destroyed in reverse, so the environment is restored before the folder
  // is removed.
  testsupport::TemporaryFolder folder_;
  testsupport::ScopedEnvironment caches_{"XDG_CACHE_HOME", folder_.path().string()};
  // Records every body posted to its endpoint; its answer status can be changed per test with
  // answerWith.
  testsupport::ReportServer server_;
};

// Another process that writes a file into a reports folder as the client and the crash handler do,
// and stops half-way until it is killed.
class HalfWayWriter {
 public:
  // Uses a close-on-exec pipe as a ready signal: the child writes one byte once it holds the
  // writer lock and has written the first byte of its file, and the parent waits up to 30 seconds
  // for that byte. writing_ stays false when the pipe cannot be made, the child fails, or the wait
  // runs out.
  HalfWayWriter(const fs::path& folder, const fs::path& file) {
    int ready[2];
    // Without the pipe no process is forked, child_ stays -1 and writing() reports false.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    // The paths are turned into strings before fork, so the child only reads memory prepared
    // beforehand.
    const std::string folderText = folder.string();
    const std::string fileText = file.string();
    child_ = ::fork();
    if (child_ == 0) {
      // While this lock is held the folder has a writer at work; the test expects a start to leave
      // that writer's partial file alone.
      const PartialFileWriterLock writing(folderText.c_str());
      // O_EXCL makes the child fail rather than take over a file that already exists.
      const int fd = ::open(fileText.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      // Any failure ends the child with status 1 before it sends its byte, which the parent sees
      // as a pipe that closes with nothing to read.
      if (fd < 0 || ::write(fd, "{", 1) != 1 || ::write(ready[1], "w", 1) != 1) ::_exit(1);
      // Waits forever holding the lock and the open file; only the destructor's SIGKILL ends it,
      // leaving the file half-written the way a killed writer would.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent's copy of the write end is already closed, so a child that dies early makes poll
    // return with a hang-up rather than leaving it waiting.
    pollfd readable{ready[0], POLLIN, 0};
    char answer = 0;
    // Retries only when a signal interrupts poll; a timeout or any other result ends the loop and
    // is judged by revents below.
    while (::poll(&readable, 1, 30'000) < 0 && errno == EINTR) {
    }
    // Ready only when POLLIN is set and exactly one byte is read; after a hang-up from a dead
    // child the read returns 0.
    writing_ = (readable.revents & POLLIN) != 0 && ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
  }
  // Kills the child with SIGKILL and then reaps it, retrying waitpid when a signal interrupts it;
  // child_ <= 0 means no child was forked.
  ~HalfWayWriter() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Whether it is at work, half-way through its file.
  bool writing() const { return writing_; }

 private:
  // Stays -1 if the pipe or fork fails; the child never leaves the constructor, so only the parent
  // ever sees a positive value here.
  pid_t child_ = -1;
  bool writing_ = false;
};

// Runs the client once with its defaults and once with personal data, sessions and breadcrumbs
// off, each against its own server, and checks which parts of the single event appear.
TEST_F(CrashReportingClientTests, WhatIsSwitchedOffIsNotCollected) {
  const struct {
    const char* name;
    bool on;
  } cases[] = {{"the client's defaults", true},
               {"personal data, sessions, breadcrumbs off", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case, so the first case's bodies are not counted in the second.
    testsupport::ReportServer server;
    CrashReporting::start([&](CrashReportOptions& options) {
      options.endpoint = server.endpoint();
      if (!c.on) {
        options.sendDefaultPII = false;
        options.enableAutoSessionTracking = false;
        options.enableAutoBreadcrumbTracking = false;
        options.maxBreadcrumbs = 0;
      }
    });
    CrashReporting::addBreadcrumb("test", "one");
    CrashReporting::captureEvent(eventWithMessage("hello"));
    ASSERT_TRUE(CrashReporting::flush(kFlush));
    // Close comes before the server is read, so anything the client sends while closing is counted
    // in bodies too.
    CrashReporting::close();

    const auto bodies = server.bodies();
    const auto events = server.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events.front();
    EXPECT_EQ(event["message"], "hello");
    EXPECT_EQ(event["platform"], "native");
    // With sessions on there are two bodies, the event and a session record, while events() still
    // holds only the one event.
    EXPECT_EQ(bodies.size(), c.on ? 2u : 1u) << "a session record only when sessions are on";
    EXPECT_EQ(event.contains("user"), c.on);
    EXPECT_EQ(event.contains("breadcrumbs"), c.on);
    if (c.on) {
      // The client's own breadcrumb, then the app's.
      ASSERT_EQ(event["breadcrumbs"].size(), 2u);
      EXPECT_EQ(event["breadcrumbs"][1]["message"], "one");
      // The address field carries this placeholder, not an actual address.
      EXPECT_EQ(event["user"]["ip_address"], "{{auto}}");
    }
    // Collected whatever the options say; the app's hook decides what leaves.
    EXPECT_TRUE(event.contains("server_name"));
    for (const char* context : {"app", "device", "os", "culture"}) {
      EXPECT_TRUE(event["contexts"].contains(context)) << context;
    }
    EXPECT_TRUE(event["contexts"]["app"].contains("device_app_hash"));
  }
}

// With a maximum of two, the three breadcrumbs 1, 2 and 3 leave 2 and 3, so the oldest is dropped
// first; automatic breadcrumbs are off so none of the client's own take a slot.
TEST_F(CrashReportingClientTests, BreadcrumbsKeepTheNewestUpToTheMaximum) {
  start([](CrashReportOptions& options) {
    options.maxBreadcrumbs = 2;
    options.enableAutoBreadcrumbTracking = false;
  });
  for (const char* message : {"1", "2", "3"}) CrashReporting::addBreadcrumb("test", message);
  CrashReporting::captureEvent(eventWithMessage("crumbs"));
  ASSERT_TRUE(CrashReporting::flush(kFlush));
  const auto events = server_.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0]["breadcrumbs"].size(), 2u);
  EXPECT_EQ(events[0]["breadcrumbs"][0]["message"], "2");
  EXPECT_EQ(events[0]["breadcrumbs"][1]["message"], "3");
}

// The hook is called for both events from a thread other than the test's; the event it drops is
// counted in the kept event's client_report, and the kept event is sent as the hook changed it.
TEST_F(CrashReportingClientTests, TheHookRunsOnTheClientsThreadAndDecidesWhatIsSent) {
  // The hook runs on the client's thread, so its record of thread ids is guarded.
  std::mutex mutex;
  std::vector<std::thread::id> hookThreads;
  start([&](CrashReportOptions& options) {
    options.enableAutoSessionTracking = false;
    // Takes the event by value and returns what is to be sent; nullopt discards it.
    options.beforeSend = [&](CrashEvent event) -> std::optional<CrashEvent> {
      {
        const std::lock_guard lock(mutex);
        hookThreads.push_back(std::this_thread::get_id());
      }
      if (event.message == "drop") return std::nullopt;
      event.serverName.reset();
      return event;
    };
  });
  CrashReporting::captureEvent(eventWithMessage("drop"));
  CrashReporting::captureEvent(eventWithMessage("keep"));
  ASSERT_TRUE(CrashReporting::flush(kFlush));

  const auto events = server_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "keep");
  EXPECT_FALSE(events[0].contains("server_name")) << "the hook's changes are what is sent";
  // The one event dropped by the hook appears as a single entry with reason before_send and count
  // 1.
  const json dropped = {{"reason", "before_send"}, {"count", 1}};
  EXPECT_EQ(events[0]["client_report"]["discarded_events"], json::array({dropped}));
  EXPECT_EQ(server_.contentTypes().at(0), "application/json");
  const std::lock_guard lock(mutex);
  ASSERT_EQ(hookThreads.size(), 2u);
  // The first call shows the hook ran on a thread other than the test's.
  EXPECT_NE(hookThreads[0], std::this_thread::get_id());
}

// A 503 answer keeps the body in the outbox; the next start sends it unchanged and removes it, and
// a third start finds nothing to send. Sessions are off so only events are counted, and client
// reports are off so the two sent bodies can be compared whole.
TEST_F(CrashReportingClientTests, AFailedSendIsKeptAndSentOnceByTheNextStart) {
  const auto configure = [](CrashReportOptions& options) {
    options.enableAutoSessionTracking = false;
    options.sendClientReports = false;
  };
  server_.answerWith(503);
  start(configure);
  CrashReporting::captureEvent(eventWithMessage("later"));
  ASSERT_TRUE(CrashReporting::flush(kFlush));
  CrashReporting::close();
  // After the failed send and close, exactly one body is waiting in the outbox.
  ASSERT_EQ(outbox().files().size(), 1u);

  server_.answerWith(200);
  // The second start sends what the outbox holds without any new capture.
  start(configure);
  ASSERT_TRUE(CrashReporting::flush(kFlush));
  CrashReporting::close();
  const auto events = server_.events();
  ASSERT_EQ(events.size(), 2u);
  // events[0] is the attempt answered with 503, which the server still recorded.
  EXPECT_EQ(events[1], events[0]) << "the kept body is sent as it was";
  EXPECT_TRUE(outbox().files().empty());

  start(configure);
  ASSERT_TRUE(CrashReporting::flush(kFlush));
  // A third start finds the outbox empty, so the count stays at two.
  EXPECT_EQ(server_.events().size(), 2u) << "sent once";
}

// Writers killed half-way leave temporary files in the outbox and the pending reports. A start
// removes them, but not while a writer in another process is still at work there.
TEST_F(CrashReportingClientTests, AStartRemovesWhatKilledWritersLeftButNotAFileBeingWritten) {
  // Both folders are checked in turn, with hidden names ending in .json.partial, the kind of
  // temporary file a writer leaves behind.
  for (const char* name : {"outbox", "pending"}) {
    SCOPED_TRACE(name);
    const fs::path folder = CrashReporting::reportsFolder() / name;
    fs::create_directories(folder);
    const fs::path left = folder / ".000000000000001-0000000000-00000000.json.partial";
    const fs::path halfWritten = folder / ".000000000000002-0000000000-00000000.json.partial";
    // A partial file with no writer at work, which a start may remove.
    testsupport::writeFile(left, "{");
    {
      // While the writer lives and holds the folder's lock, a start must leave the file it is
      // writing.
      const HalfWayWriter writer(folder, halfWritten);
      ASSERT_TRUE(writer.writing());
      start();
      CrashReporting::close();
      EXPECT_TRUE(fs::exists(halfWritten)) << "a file being written stays";
    }
    // The writer was killed half-way.
    start();
    CrashReporting::close();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(halfWritten));
  }
}

// A 400 answer means the server refused the event: it arrives once and, unlike the 503 case,
// nothing is kept for another try.
TEST_F(CrashReportingClientTests, ARefusedEventIsNotKept) {
  server_.answerWith(400);
  start([](CrashReportOptions& options) { options.enableAutoSessionTracking = false; });
  CrashReporting::captureEvent(eventWithMessage("refused"));
  ASSERT_TRUE(CrashReporting::flush(kFlush));
  EXPECT_EQ(server_.events().size(), 1u);
  EXPECT_TRUE(outbox().files().empty());
}

// Captures before start and after close are dropped rather than queued, and flush without a
// running client returns false.
TEST_F(CrashReportingClientTests, NothingIsSentBeforeStartOrAfterClose) {
  const auto configure = [](CrashReportOptions& options) {
    options.enableAutoSessionTracking = false;
  };
  CrashReporting::captureEvent(eventWithMessage("before start"));
  EXPECT_FALSE(CrashReporting::isEnabled());
  // A short limit is enough, since there is no client to wait for.
  EXPECT_FALSE(CrashReporting::flush(10ms));
  start(configure);
  CrashReporting::close();
  EXPECT_FALSE(CrashReporting::isEnabled());
  CrashReporting::captureEvent(eventWithMessage("after close"));

  // Events are sent in order: a marker sent by a later start shows nothing came before it.
  start(configure);
  // If either earlier capture had been queued, it would arrive before this marker and make the
  // count larger than one.
  CrashReporting::captureEvent(eventWithMessage("marker"));
  ASSERT_TRUE(CrashReporting::flush(kFlush));
  const auto events = server_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "marker");
}

// A second start while a client runs never calls its configure function, so the first client and
// its options stay.
TEST_F(CrashReportingClientTests, StartingTwiceKeepsTheFirstClient) {
  start([](CrashReportOptions& options) { options.enableAutoSessionTracking = false; });
  bool configuredAgain = false;
  CrashReporting::start([&](CrashReportOptions&) { configuredAgain = true; });
  EXPECT_FALSE(configuredAgain);
  EXPECT_TRUE(CrashReporting::isEnabled());
}

// The server stalls the send for up to 20 seconds; close must return within 10, abandon the send
// and keep nothing in the outbox.
TEST_F(CrashReportingClientTests, CloseCutsASendInProgressShort) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  // The stall signals that the send has reached the server, then waits until the test releases it
  // or 20 seconds pass.
  server_.stallWith([&, released] {
    entered.count_down();
    released.wait_for(20s);
  });
  start([](CrashReportOptions& options) { options.enableAutoSessionTracking = false; });
  CrashReporting::captureEvent(eventWithMessage("stalled"));
  // Close is only tried once the send is in progress.
  entered.wait();

  // Close runs on another thread so the test can time it and still release the server if close
  // does not return.
  auto closing = std::async(std::launch::async, [] { CrashReporting::close(); });
  const auto status = closing.wait_for(10s);
  // Released before the result is checked, so the stalled server does not hold up the rest of the
  // test.
  release.set_value();
  EXPECT_EQ(status, std::future_status::ready) << "close waited for the server";
  closing.wait();
  EXPECT_FALSE(CrashReporting::isEnabled());
  EXPECT_TRUE(outbox().files().empty()) << "an event cut short is not kept";
}

TEST(CrashReportingEndpointTests, AnUnusableEndpointStartsNothing) {
  testsupport::TemporaryFolder folder;
  const testsupport::ScopedEnvironment caches("XDG_CACHE_HOME", folder.path().string());
  for (const char* endpoint : {"", "not a url", "http://example.com/events", "ftp://127.0.0.1/x",
                               "file:///tmp/events", "http://127.0.0.1.example.com/x"}) {
    SCOPED_TRACE(endpoint);
    CrashReporting::start([&](CrashReportOptions& options) { options.endpoint = endpoint; });
    EXPECT_FALSE(CrashReporting::isEnabled());
    CrashReporting::close();
  }
}

}  // namespace
}  // namespace velloran
