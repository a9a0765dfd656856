#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "Platform/CrashReporting/PendingReport.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// Where the code of a function of the probe lies: [first, end).
struct CodeRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  bool holds(std::uint64_t address) const { return address >= first && address < end; }
};

struct ProbeCrash {
  // The signal that ended the probe, or 0.
  int signal = 0;
  std::map<std::string, CodeRange> functions;
  std::optional<CrashEvent> event;

  const CrashException* exception() const {
    return event && event->exceptions && event->exceptions->size() == 1
               ? &event->exceptions->front()
               : nullptr;
  }
  std::vector<std::uint64_t> frames() const {
    std::vector<std::uint64_t> addresses;
    if (const auto* crash = exception(); crash && crash->stackTrace) {
      for (const auto& frame : crash->stackTrace->frames)
        addresses.push_back(frame.instructionAddress);
    }
    return addresses;
  }
  // Names each frame after the probe's function that holds it ("?" for others).
  std::string describeFrames() const {
    std::ostringstream text;
    for (const auto address : frames()) {
      std::string name = "?";
      for (const auto& [function, range] : functions) {
        if (range.holds(address)) name = function;
      }
      text << std::hex << "0x" << address << " " << name << "\n";
    }
    return text.str();
  }
};

// Runs the crash handler's probe with `where` and `how` and reads the report it leaves. Once the
// probe says it is ready, `signalProbe` (when given) is called with its process id. A probe that
// says nothing for `patience`, or doesn't end within it after its output ended, is killed and fails
// the test.
ProbeCrash runCrashHandlerProbe(const std::string& where, const std::string& how,
                                const std::function<void(pid_t)>& signalProbe = {},
                                std::chrono::seconds patience = std::chrono::seconds(60)) {
  testsupport::TemporaryFolder reports;
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return {};
  const pid_t child = testsupport::spawnProgram(
      VELLORAN_CRASH_HANDLER_PROBE, {reports.path().string(), where, how},
      testsupport::crashingProgramEnvironment(), [&] { ::dup2(output[1], STDOUT_FILENO); });
  ::close(output[1]);
  ProbeCrash crash;
  std::string text;
  char buffer[256];
  ssize_t count = 0;
  bool ready = false;
  // A handler that hangs would keep the probe alive and this loop waiting.
  for (;;) {
    pollfd readable{output[0], POLLIN, 0};
    const int polled =
        ::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(patience).count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      ::kill(child, SIGKILL);
      ADD_FAILURE() << "the probe (" << where << ") said nothing for " << patience.count()
                    << " s and was killed; its output so far: " << text;
      break;
    }
    if (polled < 0) break;
    count = ::read(output[0], buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    if (!ready && text.find("ready\n") != std::string::npos) {
      ready = true;
      if (signalProbe) signalProbe(child);
    }
  }
  ::close(output[0]);
  // Its output has ended; so should the probe, soon.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 || (ended < 0 && errno == EINTR)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ADD_FAILURE() << "the probe (" << where << ") did not end within " << patience.count()
                    << " s and was killed";
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFSIGNALED(status)) crash.signal = WTERMSIG(status);

  std::istringstream lines(text);
  std::string name;
  CodeRange range;
  while (lines >> name >> std::hex >> range.first >> range.end) crash.functions[name] = range;
  for (const auto& entry : fs::directory_iterator(reports.path())) {
    if (entry.path().extension() == ".crash") crash.event = readPendingReport(entry.path());
  }
  return crash;
}

// A handler that hangs fails its test rather than the whole run: here, a probe that waits for a
// signal that never comes.
TEST(CrashHandlerTests, AProbeThatHangsIsKilledAndFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(runCrashHandlerProbe("wait", "fault", {}, std::chrono::seconds(1)),
                          "said nothing for 1 s and was killed");
}

// The innermost frame is the faulting instruction itself, inside crashHere(), and the next one the
// return address into its caller, on every kind of thread the app runs: the handler skips its own
// frames and the kernel's signal frame, and nothing of the code that crashed.
TEST(CrashHandlerTests, TheFirstFrameIsTheFaultingOneOnEveryKindOfThread) {
  for (const char* where : {"main", "thread", "thread-no-stack", "thread-alternate-stack", "pool",
                            "queue", "emulation"}) {
    SCOPED_TRACE(where);
    const auto crash = runCrashHandlerProbe(where, "fault");
    EXPECT_EQ(crash.signal, SIGSEGV);
    ASSERT_TRUE(crash.exception()) << "a report was written";
    ASSERT_TRUE(crash.functions.contains("crashHere") && crash.functions.contains("callCrashHere"));
    const auto frames = crash.frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(crash.functions.at("crashHere").holds(frames[0])) << crash.describeFrames();
    EXPECT_TRUE(crash.functions.at("callCrashHere").holds(frames[1])) << crash.describeFrames();
    EXPECT_EQ(crash.exception()->value, "Segmentation fault at 0x10");
    EXPECT_EQ(crash.exception()->mechanism->data["signal"]["code"], SEGV_MAPERR);
  }
}

// A call through a null pointer jumps to where there is no code: the report starts with the null
// address itself, then goes on from the return address that the call left, in the caller.
TEST(CrashHandlerTests, ACallThroughANullPointerStartsAtTheNullAddressThenItsCaller) {
  for (const char* where : {"main", "thread", "pool"}) {
    SCOPED_TRACE(where);
    const auto crash = runCrashHandlerProbe(where, "null-call");
    EXPECT_EQ(crash.signal, SIGSEGV);
    ASSERT_TRUE(crash.exception()) << "a report was written";
    ASSERT_TRUE(crash.functions.contains("callThroughNull"));
    const auto frames = crash.frames();
    ASSERT_GE(frames.size(), 2u) << crash.describeFrames();
    EXPECT_EQ(frames[0], 0u) << crash.describeFrames();
    EXPECT_TRUE(crash.functions.at("callThroughNull").holds(frames[1])) << crash.describeFrames();
    EXPECT_EQ(crash.exception()->value, "Segmentation fault at 0x0");
  }
}

// Whichever thread the app started overflows its stack, the handler has an alternate stack to run
// on there, and its report starts in the recursion.
TEST(CrashHandlerTests, AStackOverflowIsReportedOnEveryKindOfThread) {
  for (const char* where : {"main", "thread", "pool", "queue", "emulation"}) {
    SCOPED_TRACE(where);
    const auto crash = runCrashHandlerProbe(where, "overflow");
    EXPECT_EQ(crash.signal, SIGSEGV);
    ASSERT_TRUE(crash.exception()) << "a report was written";
    ASSERT_TRUE(crash.functions.contains("overflowStack"));
    const auto frames = crash.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(crash.functions.at("overflowStack").holds(frames[0])) << crash.describeFrames();
  }
}

// A signal that another process sent has no fault address: where the kernel would put one, it put
// the sender's process and user ids. Its code, which is negative for most senders, stays signed.
TEST(CrashHandlerTests, ASignalSentByAnotherProcessHasNoFaultAddress) {
  const struct {
    const char* name;
    std::function<void(pid_t)> send;
    int code;
  } cases[] = {
      {"kill", [](pid_t probe) { ::kill(probe, SIGSEGV); }, SI_USER},
      {"tgkill", [](pid_t probe) { ::syscall(SYS_tgkill, probe, probe, SIGSEGV); }, SI_TKILL},
      {"sigqueue", [](pid_t probe) { ::sigqueue(probe, SIGSEGV, sigval{}); }, SI_QUEUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto crash = runCrashHandlerProbe("wait", "fault", c.send);
    EXPECT_EQ(crash.signal, SIGSEGV);
    ASSERT_TRUE(crash.exception()) << "a report was written";
    EXPECT_EQ(crash.exception()->type, "SIGSEGV");
    EXPECT_EQ(crash.exception()->value, "Segmentation fault");
    EXPECT_EQ(crash.exception()->mechanism->data["signal"]["code"], c.code);
  }
}

}  // namespace
}  // namespace velloran
