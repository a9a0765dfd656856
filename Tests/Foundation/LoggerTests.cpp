/*
 * Tests how Logger fills printf-like placeholders, caps long arguments, delivers records to
 * LogCapture, writes lines to standard error and throttles repeated records. format() installs a
 * capture, logs once through a fresh Logger and returns the single message. When not exactly one
 * record arrived, it returns the record count in angle brackets instead, so logging twice or not
 * at all shows as a mismatch. Captures nest, the newest one receiving records until it is
 * destroyed. LogThrottle is also driven directly with chosen times to check the summary it writes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Foundation/LogThrottle.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Tests/Support/LogMessages.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

// An error type as the system writes them: a typed value whose description is its sentence.
struct SampleError {
  int status;
  // This sentence is what %@ renders for the error, as the "error object" case expects.
  std::string description() const {
    return "Reading prs# failed with OSStatus " + std::to_string(status);
  }
};

std::string format(const std::function<void(const Logger&)>& log) {
  LogCapture capture;
  log(Logger("subsystem", "category"));
  const auto records = capture.records();
  // A count in place of a message lets EXPECT_EQ show how many records came instead of failing
  // silently.
  return records.size() == 1 ? records.front().message
                             : "<" + std::to_string(records.size()) + " records>";
}

// Placeholders take arguments by position, not by kind: %d given text still prints the text. A
// missing argument prints (missing), extra arguments are dropped, a null C string prints (null),
// and %% prints one %. Sequences the logger does not know, such as %x or %ld, stay as written, as
// does a trailing lone %.
TEST(LoggerTests, FormatsTheSystemsPlaceholders) {
  const std::string text = "Safari";
  struct Case {
    const char* name;
    std::function<void(const Logger&)> log;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"text", [&](const Logger& l) { l.error("%s connected", text); }, "Safari connected"},
      {"literal text", [](const Logger& l) { l.info("%s disconnected", "com.example"); },
       "com.example disconnected"},
      {"signed", [](const Logger& l) { l.error("OSStatus %d", std::int32_t{-50}); },
       "OSStatus -50"},
      {"unsigned", [](const Logger& l) { l.error("object %u", std::uint32_t{4294967295u}); },
       "object 4294967295"},
      {"error object",
       [](const Logger& l) { l.error("Can't list the audio processes: %@", SampleError{-50}); },
       "Can't list the audio processes: Reading prs# failed with OSStatus -50"},
      {"exception", [](const Logger& l) { l.error("failed: %@", std::runtime_error("boom")); },
       "failed: boom"},
      {"percent", [](const Logger& l) { l.info("100%% of %s", "it"); }, "100% of it"},
      {"no placeholders",
       [](const Logger& l) {
         l.error("Turned away a process that isn't signed by Velloran's team");
       },
       "Turned away a process that isn't signed by Velloran's team"},
      {"the system's mixed message",
       [](const Logger& l) {
         l.error("Can't watch %s on object %u: OSStatus %d", "dOut", 1u, -10);
       },
       "Can't watch dOut on object 1: OSStatus -10"},
      {"too few arguments", [](const Logger& l) { l.error("Can't %s the login item: %@", "add"); },
       "Can't add the login item: (missing)"},
      {"no arguments at all", [](const Logger& l) { l.error("%s and %d"); },
       "(missing) and (missing)"},
      {"too many arguments", [](const Logger& l) { l.info("%s connected", "a", 2, "c"); },
       "a connected"},
      {"placeholder of another kind",
       [](const Logger& l) { l.error("%d then %s then %u", "text", -1, 7); },
       "text then -1 then 7"},
      {"null C string", [](const Logger& l) { l.error("%s", static_cast<const char*>(nullptr)); },
       "(null)"},
      {"unknown sequences stay", [](const Logger& l) { l.error("%x %ld 5%", 1); }, "%x %ld 5%"},
      {"bool", [](const Logger& l) { l.info("%d", true); }, "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.log), c.expected) << c.name;
  }
}

// A text from another process may be megabytes long; the record keeps a visibly marked prefix,
// cut between characters.
TEST(LoggerTests, CapsLongArgumentsWithAVisibleMark) {
  constexpr auto kMaximum = LogArgument::maximumLength;
  // 8 << 20 is 8,388,608 bytes, the size the expected mark states.
  const std::string huge(8 << 20, 'b');
  // "é" is two bytes; placed so that the cut falls inside it.
  const std::string accented = std::string(kMaximum - 1, 'a') + "\u00e9" + "tail";
  // An argument over kMaximum bytes keeps its first kMaximum bytes, then an ellipsis and its full
  // length in bytes. At exactly kMaximum nothing is added. When the cut would split the two-byte
  // character, the prefix stops at kMaximum - 1 bytes, yet the mark still gives the whole size.
  const struct {
    const char* name;
    std::string argument;
    std::string expected;
  } cases[] = {
      {"at the maximum", std::string(kMaximum, 'a'), std::string(kMaximum, 'a')},
      {"one byte over", std::string(kMaximum + 1, 'a'),
       std::string(kMaximum, 'a') + "\u2026[truncated, " + std::to_string(kMaximum + 1) +
           " bytes]"},
      {"eight megabytes", huge, std::string(kMaximum, 'b') + "\u2026[truncated, 8388608 bytes]"},
      {"never inside a character", accented,
       std::string(kMaximum - 1, 'a') + "\u2026[truncated, " + std::to_string(accented.size()) +
           " bytes]"},
  };
  for (const auto& c : cases) {
    // The argument goes through %s and is followed by " connected", showing that the cap applies
    // to the argument and not to the whole message.
    EXPECT_EQ(format([&](const Logger& l) { l.info("%s connected", c.argument); }),
              c.expected + " connected")
        << c.name;
  }
  // Errors are arguments too.
  EXPECT_EQ(format([&](const Logger& l) { l.error("failed: %@", std::runtime_error(huge)); }),
            "failed: " + std::string(kMaximum, 'b') + "\u2026[truncated, 8388608 bytes]");
}

// Each record keeps its subsystem, category, level and message. The capture holds them in logging
// order, and clear() empties it.
TEST(LoggerTests, CaptureReceivesRecordsWithTheirLoggerAndLevel) {
  LogCapture capture;
  EXPECT_EQ(testsupport::messages(capture.records()), std::vector<std::string>{});
  Logger("app.corbelwick.velloran", "SystemAudio")
      .error("Can't read the default output device: %@", SampleError{1});
  Logger("app.corbelwick.velloran.host", "BrowserBridge").info("%s connected", "com.google.Chrome");
  EXPECT_EQ(capture.records(),
            (std::vector<LogRecord>{
                {"app.corbelwick.velloran", "SystemAudio", LogLevel::error,
                 "Can't read the default output device: Reading prs# failed with OSStatus 1"},
                {"app.corbelwick.velloran.host", "BrowserBridge", LogLevel::info,
                 "com.google.Chrome connected"},
            }));
  capture.clear();
  EXPECT_EQ(testsupport::messages(capture.records()), std::vector<std::string>{});
}

// The record logged while inner lives goes only to inner. outer gets just the one logged after
// inner is destroyed.
TEST(LoggerTests, NewestCaptureReceivesAndUninstallingRestoresThePrevious) {
  const Logger log("s", "c");
  LogCapture outer;
  {
    LogCapture inner;
    log.info("inner");
    EXPECT_EQ(inner.records().size(), 1u);
  }
  log.info("outer");
  ASSERT_EQ(outer.records().size(), 1u);
  EXPECT_EQ(outer.records().front().message, "outer");
}

// Four threads log 100 records each, at the same time. All 400 must arrive, none lost and none
// doubled.
TEST(LoggerTests, ConcurrentLoggersDeliverEveryRecordOnce) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([thread] {
      const Logger log("s", "thread" + std::to_string(thread));
      for (int index = 0; index < 100; ++index) log.info("%d", index);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.records().size(), 400u);
}

TEST(LoggerTests, StandardErrorGetsOneLinePerRecord) {
  testsupport::TemporaryFolder folder;
  const auto path = folder.path() / "stderr";
  // stderr is flushed and its descriptor saved before it is pointed at the file. Nothing buffered
  // earlier lands in the file, and the real stderr can be put back.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  ::dup2(::fileno(file), STDERR_FILENO);
  // The error's newline must come out as a backslash and "n", so each record stays on one line.
  Logger("app.corbelwick.velloran", "LaunchAtLogin")
      .error("Can't %s the login item: %@", "add", std::runtime_error("line one\nline two"));
  Logger("app.corbelwick.velloran", "BrowserBridge").info("%s connected", "b");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(file);

  const std::string output = testsupport::readFile(path);
  const std::string pid = std::to_string(::getpid());
  // Each line holds a local timestamp with microseconds and UTC offset, the process id in
  // brackets, the level in angle brackets, subsystem:category, then the message.
  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}[+-]\\d{4} \\[" + pid +
      "\\] <Error> \\[app\\.corbelwick\\.velloran:LaunchAtLogin\\] Can't add the login item: line "
      "one\\\\nline two\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}[+-]\\d{4} \\[" +
      pid + "\\] <Info> \\[app\\.corbelwick\\.velloran:BrowserBridge\\] b connected\n");
  EXPECT_TRUE(std::regex_match(output, expected)) << output;
}

// A peer that connects in a loop makes the app log a refusal each time: the log keeps a burst of
// them and then only counts, whatever the rate.
TEST(LoggerTests, AFloodOfOneKindIsCutShortWhileOtherKindsGetThrough) {
  // 100,000 identical errors keep only LogLimits' burst. The info record that follows has another
  // format and still gets through, so the total is burst + 1 and its message comes last.
  LogCapture capture;
  const Logger bridge("app.corbelwick.velloran", "BrowserBridge");
  for (int i = 0; i < 100'000; ++i) {
    bridge.error("Turned away a process that isn't signed by Velloran's team");
  }
  bridge.info("%s connected", "com.google.Chrome");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), LogLimits{}.burst + 1);
  EXPECT_EQ(records.back().message, "com.google.Chrome connected");
}

// The emulated output's readout changes at most once a second and is watched for as long as the
// demo runs: none of it is left out.
TEST(LoggerTests, ALoggerThatWritesEveryRecordIsNeverCutShort) {
  LogCapture capture;
  // Bursts::written makes this logger write every record, so all 1,000 identical lines are
  // captured despite the throttle.
  const Logger readout("app.corbelwick.velloran.emulation", "AudioScenario",
                       Logger::Bursts::written);
  for (int i = 0; i < 1'000; ++i) readout.info("%s", "Speakers: Waveform Radio 0.50");
  EXPECT_EQ(capture.records().size(), 1'000u);
}

// A burst of 2 per kind in 10 s. Times are start plus a given offset, so nothing depends on the
// real clock. Refusals at 0 s and 1 s pass, and the five at 2 s are only counted.
TEST(LoggerTests, ThrottleSummarisesWhatItLeftOutOnceTheIntervalEnds) {
  using namespace std::chrono_literals;
  LogThrottle throttle({.burst = 2, .interval = 10s});
  const LogRecord refusal{"s", "c", LogLevel::error, "Turned away"};
  const LogRecord other{"s", "c", LogLevel::info, "b connected"};
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  const auto messages = [&](const LogRecord& record, std::string_view format,
                            std::chrono::steady_clock::duration at) {
    std::vector<std::string> written;
    // admit returns what to write now: nothing, the record itself, or a summary followed by the
    // record.
    for (const auto& out : throttle.admit(record, format, start + at)) {
      written.push_back((out.level == LogLevel::error ? "E " : "I ") + out.message);
    }
    return written;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(messages(refusal, "Turned away", 0s), Lines{"E Turned away"});
  EXPECT_EQ(messages(refusal, "Turned away", 1s), Lines{"E Turned away"});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(messages(refusal, "Turned away", 2s), Lines{});
  // Another format is another kind, with a burst of its own.
  EXPECT_EQ(messages(other, "%s connected", 3s), Lines{"I b connected"});
  // The next record after the interval, of any kind, brings the count first, at its own level.
  EXPECT_EQ(messages(other, "%s connected", 12s),
            (Lines{"E Left out 5 more like this in the last 12 s: Turned away", "I b connected"}));
  // After the summary the refusals' count starts afresh, so this one passes as the first of a new
  // burst.
  EXPECT_EQ(messages(refusal, "Turned away", 13s), Lines{"E Turned away"});
  // A kind that left nothing out is forgotten without a summary.
  EXPECT_EQ(messages(refusal, "Turned away", 40s), Lines{"E Turned away"});
}

// This runs in a child whose stderr is a pipe with its read end closed, so the write fails. The
// child exits 3 if the pipe can't be made, 4 if a SIGPIPE is left pending, and 0 if it survived
// with none.
TEST(LoggerTests, AStandardErrorWhoseReaderHasGoneLosesTheLineAndNotTheProgram) {
  EXPECT_EXIT(
      {
        int pipe[2];
        if (::pipe(pipe) != 0) std::_Exit(3);
        ::close(pipe[0]);
        ::dup2(pipe[1], STDERR_FILENO);
        Logger("app.corbelwick.velloran.host", "BrowserBridge").error("The host stopped: %s", "x");
        sigset_t pending;
        ::sigpending(&pending);
        std::_Exit(sigismember(&pending, SIGPIPE) == 1 ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velloran
