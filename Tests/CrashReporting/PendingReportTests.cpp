/*
 * Checks parsePendingReport, which turns the line-based text a crash report holds into a fatal
 * event. A report must start with the version 1 header, have a signal line and close with a
 * complete end line, or it gives no event. The signal line's number, code and address decide the
 * exception's type and value, frames are matched to image lines by address, and fields a report
 * cannot carry stay empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/CrashReporting/PendingReport.hpp"

namespace velloran {
namespace {

// Frame 0x1010 lies in the first image, 0x1000 up to 0x1100, and 0x2020 in the second, while
// 0x9999 lies in neither; the second image has - for its id and a path with spaces.
const std::string kReport =
    "velloran-crash 1\n"
    "time 1700000000123\n"
    "signal 11 1 0x10\n"
    "thread 4242 4242\n"
    "frame 0x1010\n"
    "frame 0x2020\n"
    "frame 0x9999\n"
    "image 0x1000 0x100 abcd /home/u/Velloran.app/Contents/MacOS/Velloran\n"
    "image 0x2000 0x100 - /usr/lib/lib with space.so\n"
    "end\n";

TEST(PendingReportTests, ACompleteReportBecomesAFatalSignalEvent) {
  const auto event = parsePendingReport(kReport);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, "fatal");
  // The time line is in milliseconds: 1700000000123 becomes 1700000000.123 seconds.
  EXPECT_DOUBLE_EQ(event->timestamp, 1700000000.123);
  // The report text has no id, yet the event gets one of 32 characters.
  EXPECT_EQ(event->eventID.size(), 32u);
  ASSERT_TRUE(event->exceptions && event->exceptions->size() == 1);
  const auto& exception = event->exceptions->front();
  EXPECT_EQ(exception.type, "SIGSEGV");
  EXPECT_EQ(exception.value, "Segmentation fault at 0x10");
  EXPECT_EQ(exception.threadID, 4242u);
  ASSERT_TRUE(exception.mechanism);
  EXPECT_EQ(exception.mechanism->type, "signal");
  EXPECT_FALSE(exception.mechanism->handled);
  EXPECT_EQ(exception.mechanism->data["signal"]["number"], 11);
  EXPECT_EQ(exception.mechanism->data["signal"]["code"], 1);
  ASSERT_TRUE(exception.stackTrace);
  const std::vector<CrashStackFrame> frames = {
      {0x1010, "/home/u/Velloran.app/Contents/MacOS/Velloran"},
      {0x2020, "/usr/lib/lib with space.so"},
      {0x9999, std::nullopt},  // in no image
  };
  EXPECT_EQ(exception.stackTrace->frames, frames);
  ASSERT_TRUE(event->threads && event->threads->size() == 1);
  EXPECT_TRUE(event->threads->front().crashed);
  // Both ids on this thread line are 4242; with 7 and 8 the thread is not main, as a later test
  // shows.
  EXPECT_TRUE(event->threads->front().main);
  ASSERT_TRUE(event->debugImages && event->debugImages->size() == 2);
  EXPECT_EQ(event->debugImages->at(0).codeID, "abcd");
  // A - on an image line gives an empty code id.
  EXPECT_EQ(event->debugImages->at(1).codeID, "");
  EXPECT_EQ(event->debugImages->at(1).imageAddress, 0x2000u);
  EXPECT_EQ(event->debugImages->at(1).imageSize, 0x100u);
  // Fields a report never carries are left for the client to fill in.
  EXPECT_FALSE(event->user || event->serverName || event->breadcrumbs || event->context);
}

TEST(PendingReportTests, IncompleteOrForeignTextIsNoReport) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no end line", kReport.substr(0, kReport.find("end\n"))},
      {"last line cut short", kReport.substr(0, kReport.size() - 1)},
      {"another format", "velloran-crash 2\n" + kReport.substr(kReport.find('\n') + 1)},
      {"no signal line", "velloran-crash 1\ntime 1\nend\n"},
      {"garbled signal line", "velloran-crash 1\nsignal eleven 1 0x0\nend\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parsePendingReport(c.text));
  }
}

// The code decides whether the address is shown: with 1 or 128 it is, with 0 or a negative code it
// is not. A code too large for int is read as a 32-bit value, so 4294967290 becomes -6.
TEST(PendingReportTests, OnlyASignalTheKernelRaisedHasAFaultAddress) {
  const struct {
    const char* line;
    int code;
    const char* value;
  } cases[] = {
      {"signal 11 1 0x10", 1, "Segmentation fault at 0x10"},
      {"signal 11 128 0x0", 128, "Segmentation fault at 0x0"},
      {"signal 11 0 -", 0, "Segmentation fault"},
      {"signal 6 -6 -", -6, "Aborted"},
      // Earlier reports: the code unsigned, and the sender's ids where the address goes.
      {"signal 6 4294967290 0x3e800001f40", -6, "Aborted"},
      {"signal 11 0 0x3e800001f40", 0, "Segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto event =
        parsePendingReport(std::string("velloran-crash 1\n") + c.line + "\nthread 7 7\nend\n");
    ASSERT_TRUE(event);
    const auto& exception = event->exceptions->front();
    EXPECT_EQ(exception.value, c.value);
    EXPECT_EQ(exception.mechanism->data["signal"]["code"], c.code);
  }
}

TEST(PendingReportTests, ASignalWithoutANameKeepsItsNumber) {
  // Signal 99 has no name, so the type is "signal 99"; with no frame lines the stack trace is
  // present but empty, and with thread ids 7 and 8 the thread is not main.
  const auto event = parsePendingReport("velloran-crash 1\nsignal 99 0 0x0\nthread 7 8\nend\n");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->exceptions->front().type, "signal 99");
  EXPECT_FALSE(event->threads->front().main);
  EXPECT_TRUE(event->exceptions->front().stackTrace->frames.empty());
}

}  // namespace
}  // namespace velloran
