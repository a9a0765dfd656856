/*
 * Turns a crash handler's pending report, a line-based text file, into a fatal CrashEvent.
 * parsePendingReport requires a "velloran-crash 1" header, reads keyword lines for time, signal,
 * thread, frame and image, and accepts the report only if a valid signal line and an "end" line
 * appear. Frames and images then go through stackTraceOf and debugImagesOf, and the signal number
 * is named from a fixed table. readPendingReport adds the file read and a size cap.
 */
#include "Platform/CrashReporting/PendingReport.hpp"

#include <signal.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "Platform/CrashReporting/LoadedImages.hpp"

namespace velloran {
namespace {

constexpr std::uintmax_t kMaxReportSize = 4 * 1024 * 1024;

struct SignalName {
  int number;
  const char* name;
  const char* description;
};

constexpr SignalName kSignalNames[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Arithmetic exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGTRAP, "SIGTRAP", "Trace or breakpoint trap"},
    {SIGSYS, "SIGSYS", "Bad system call"},
};

// Splits off the next space-separated word.
std::string_view nextWord(std::string_view& rest) {
  // Without a space the whole rest is the word and rest becomes empty: "11 0x1 -" yields "11",
  // "0x1", then "-".
  const auto end = rest.find(' ');
  const auto word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return word;
}

template <class Number>
bool parseNumber(std::string_view text, Number& value) {
  // "0x" selects hex, and all the text must be consumed, so "12a" or a bare "0x" fail.
  int base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The code is signed; earlier reports wrote the negative codes of sent signals as unsigned 32-bit
// numbers (4294967290 for -6).
bool parseSignalCode(std::string_view text, std::int64_t& code) {
  if (!parseNumber(text, code)) return false;
  if (code > std::numeric_limits<std::int32_t>::max() &&
      code <= std::numeric_limits<std::uint32_t>::max()) {
    // "4294967290" exceeds the int32 maximum but fits uint32, so it becomes -6; larger values are
    // kept as parsed.
    code = static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
  }
  return true;
}

// Only a signal that the kernel raised (a positive code) has a fault address; a sent one has "-",
// or, in earlier reports, the sender's ids, which are left out.
bool parseFaultAddress(std::string_view text, std::int64_t code,
                       std::optional<std::uint64_t>& address) {
  if (text == "-") return true;
  std::uint64_t value = 0;
  if (!parseNumber(text, value)) return false;
  // A code of zero or below keeps no address, though the field must still parse.
  if (code > 0) address = value;
  return true;
}

}  // namespace

std::optional<CrashEvent> parsePendingReport(std::string_view text) {
  std::uint64_t milliseconds = 0;
  int signal = 0;
  std::int64_t code = 0;
  std::optional<std::uint64_t> faultAddress;
  std::uint64_t thread = 0;
  std::uint64_t process = 0;
  std::vector<std::uint64_t> frames;
  std::vector<LoadedImage> images;
  bool sawHeader = false;
  bool sawSignal = false;
  bool complete = false;

  while (!text.empty() && !complete) {
    const auto lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos) break;  // a line cut short: the report is incomplete
    std::string_view rest = text.substr(0, lineEnd);
    text.remove_prefix(lineEnd + 1);
    const auto keyword = nextWord(rest);
    if (!sawHeader) {
      // Anything but the exact header on the first line rejects the file.
      if (keyword != "velloran-crash" || rest != "1") return std::nullopt;
      sawHeader = true;
    } else if (keyword == "time") {
      if (!parseNumber(rest, milliseconds)) return std::nullopt;
    } else if (keyword == "signal") {
      // All three fields must parse; a later signal line overwrites an earlier one.
      sawSignal = parseNumber(nextWord(rest), signal) && parseSignalCode(nextWord(rest), code) &&
                  parseFaultAddress(nextWord(rest), code, faultAddress);
      if (!sawSignal) return std::nullopt;
    } else if (keyword == "thread") {
      if (!parseNumber(nextWord(rest), thread) || !parseNumber(nextWord(rest), process)) {
        return std::nullopt;
      }
    } else if (keyword == "frame") {
      std::uint64_t address = 0;
      // Unparsable frame and image lines are skipped, costing one frame or image rather than the
      // report.
      if (parseNumber(rest, address)) frames.push_back(address);
    } else if (keyword == "image") {
      LoadedImage image;
      if (!parseNumber(nextWord(rest), image.address) || !parseNumber(nextWord(rest), image.size)) {
        continue;
      }
      const auto buildID = nextWord(rest);
      // The path is the rest of the line, spaces included; an image line without one is dropped,
      // and "-" means no build ID.
      if (rest.empty()) continue;
      image.buildID = buildID == "-" ? std::string() : std::string(buildID);
      image.path = std::string(rest);
      images.push_back(std::move(image));
    } else if (keyword == "end") {
      complete = true;
    }
  }
  // A report with no "end" line, such as one cut short, or with no signal line, yields no event.
  if (!complete || !sawSignal) return std::nullopt;

  std::string name = "signal " + std::to_string(signal);
  std::string description = name;
  // Unknown numbers keep "signal N" as both name and description.
  for (const auto& known : kSignalNames) {
    if (known.number == signal) {
      name = known.name;
      description = known.description;
    }
  }
  // SIGSEGV at fault address 0x10 gives "Segmentation fault at 0x10".
  if (faultAddress) {
    char address[24];
    std::snprintf(address, sizeof address, "0x%llx",
                  static_cast<unsigned long long>(*faultAddress));
    description += " at ";
    description += address;
  }

  CrashEvent event;
  event.eventID = makeCrashEventID();
  // Milliseconds become seconds: 1500 gives 1.5.
  event.timestamp = static_cast<double>(milliseconds) / 1000.0;
  event.level = "fatal";
  event.exceptions = std::vector<CrashException>{{
      .type = name,
      .value = description,
      .threadID = thread,
      .mechanism = CrashMechanism{.type = "signal",
                                  .handled = false,
                                  .data = {{"signal",
                                            {{"number", signal}, {"name", name}, {"code", code}}}}},
      .stackTrace = stackTraceOf(frames, images),
  }};
  // On Linux the main thread's id equals the process id, which marks the crashed thread as main.
  event.threads = std::vector<CrashThread>{{.id = thread,
                                            .name = std::nullopt,
                                            .crashed = true,
                                            .main = thread == process,
                                            .stackTrace = std::nullopt}};
  event.debugImages = debugImagesOf(images);
  return event;
}

std::optional<CrashEvent> readPendingReport(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // Larger files are rejected before any read.
  if (error || size > kMaxReportSize) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  const std::string text(std::istreambuf_iterator<char>(stream), {});
  return parsePendingReport(text);
}

}  // namespace velloran
