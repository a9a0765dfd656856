#include "Platform/CrashReporting/CrashHandler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/CrashReporting/PartialFiles.hpp"
#include "Platform/CrashReporting/SignalSafeUnwind.hpp"
#include "Platform/Dispatch/AlternateSignalStack.hpp"

namespace velloran {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t kSignalCount = std::size(kSignals);
constexpr std::size_t kMaxFrames = 256;
constexpr std::size_t kImagesCapacity = 256 * 1024;

// Everything the handler reads is prepared before it is installed and changed only while it is
// not installed.
struct HandlerState {
  char folder[PATH_MAX] = {};
  std::size_t folderLength = 0;
  char images[kImagesCapacity] = {};
  std::size_t imagesLength = 0;
  struct sigaction previous[kSignalCount] = {};
  bool installed = false;
};

HandlerState state;
std::mutex installation;
// 0 nobody reports, 1 a thread is writing its report, 2 the report is written.
std::atomic<int> reporting{0};

// Writes the decimal digits of `value` into `text` (room for 20) and returns how many.
std::size_t decimalDigits(std::uint64_t value, char* text) {
  char reversed[20];
  std::size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < count; ++i) text[i] = reversed[count - 1 - i];
  return count;
}

// A fixed buffer for one report, written out in pieces with write(2).
class ReportWriter {
 public:
  explicit ReportWriter(int fd) : fd_(fd) {}
  ~ReportWriter() { flush(); }

  void text(const char* value, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      if (used_ == sizeof buffer_) flush();
      buffer_[used_++] = value[i];
    }
  }
  void text(const char* value) { text(value, std::strlen(value)); }
  void decimal(std::uint64_t value) {
    char digits[24];
    text(digits, decimalDigits(value, digits));
  }
  void signedDecimal(std::int64_t value) {
    if (value < 0) text("-", 1);
    decimal(value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
  }
  void hexadecimal(std::uint64_t value) {
    static constexpr char symbols[] = "0123456789abcdef";
    char digits[16];
    std::size_t count = 0;
    do {
      digits[count++] = symbols[value & 0xf];
      value >>= 4;
    } while (value != 0);
    text("0x", 2);
    while (count > 0) text(&digits[--count], 1);
  }
  void flush() {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t written = ::write(fd_, buffer_ + done, used_ - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      done += static_cast<std::size_t>(written);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[1024];
  std::size_t used_ = 0;
};

// Appends `text` to a path buffer; false when it does not fit.
bool append(char* path, std::size_t& length, const char* text) {
  const std::size_t extra = std::strlen(text);
  if (length + extra >= PATH_MAX) return false;
  std::memcpy(path + length, text, extra + 1);
  length += extra;
  return true;
}

bool appendDecimal(char* path, std::size_t& length, std::uint64_t value) {
  char text[24];
  text[decimalDigits(value, text)] = '\0';
  return append(path, length, text);
}

// The address whose access raised a fault; none for other signals, and for signals sent by a
// process.
std::optional<std::uint64_t> accessedAddress(int signal, const siginfo_t* info) {
  if (info->si_code <= 0 || (signal != SIGSEGV && signal != SIGBUS)) return std::nullopt;
  return reinterpret_cast<std::uintptr_t>(info->si_addr);
}

void writeReport(int signal, const siginfo_t* info, const void* context) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                     static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  const auto process = static_cast<std::uint64_t>(::getpid());

  char final[PATH_MAX];
  std::size_t finalLength = state.folderLength;
  std::memcpy(final, state.folder, finalLength + 1);
  if (!appendDecimal(final, finalLength, milliseconds) || !append(final, finalLength, "-") ||
      !appendDecimal(final, finalLength, process) || !append(final, finalLength, ".crash")) {
    return;
  }
  char partial[PATH_MAX];
  std::size_t partialLength = finalLength;
  std::memcpy(partial, final, finalLength + 1);
  if (!append(partial, partialLength, ".partial")) return;

  const PartialFileWriterLock writing(state.folder);
  const int fd = ::open(partial, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  {
    ReportWriter report(fd);
    report.text("velloran-crash 1\ntime ");
    report.decimal(milliseconds);
    report.text("\nsignal ");
    report.decimal(static_cast<std::uint64_t>(signal));
    report.text(" ");
    report.signedDecimal(info->si_code);
    report.text(" ");
    // A signal that a process sent (kill, tgkill, sigqueue…) has a code of zero or less, and
    // carries the sender's ids where a fault would carry its address.
    if (info->si_code > 0) {
      report.hexadecimal(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else {
      report.text("-");
    }
    report.text("\nthread ");
    report.decimal(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
    report.text(" ");
    report.decimal(process);
    report.text("\n");
    std::uint64_t frames[kMaxFrames];
    const std::size_t frameCount =
        unwindInterruptedStack(context, accessedAddress(signal, info), frames, kMaxFrames);
    for (std::size_t i = 0; i < frameCount; ++i) {
      report.text("frame ");
      report.hexadecimal(frames[i]);
      report.text("\n");
    }
    report.text(state.images, state.imagesLength);
    report.text("end\n");
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(partial, final);
}

void handleFatalSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  int idle = 0;
  if (reporting.compare_exchange_strong(idle, 1)) {
    writeReport(signal, info, context);
    reporting.store(2);
  } else {
    // Another thread crashed first: give it up to a second to finish its report before this
    // signal ends the process.
    const timespec pause{0, 10 * 1000 * 1000};
    for (int i = 0; i < 100 && reporting.load() == 1; ++i) ::nanosleep(&pause, nullptr);
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != signal) continue;
    struct sigaction before = state.previous[i];
    if (before.sa_handler == SIG_IGN) before.sa_handler = SIG_DFL;
    ::sigaction(signal, &before, nullptr);
  }
  // Still blocked while this handler runs: delivered as soon as it returns, with the disposition
  // just put back. A fault from the hardware would also come back by itself, but a raised or
  // trap signal would not.
  ::raise(signal);
  errno = savedErrno;
}

void uninstallLocked() {
  if (!state.installed) return;
  for (std::size_t i = 0; i < kSignalCount; ++i)
    ::sigaction(kSignals[i], &state.previous[i], nullptr);
  state.installed = false;
}

}  // namespace

bool CrashHandler::install(const std::filesystem::path& folder,
                           std::span<const LoadedImage> images) {
  const std::lock_guard lock(installation);
  uninstallLocked();
  std::string folderText = folder.string();
  if (folderText.empty() || folderText.back() != '/') folderText += '/';
  // Room for the file name the handler adds.
  if (folderText.size() + 64 >= PATH_MAX) return false;
  std::memcpy(state.folder, folderText.c_str(), folderText.size() + 1);
  state.folderLength = folderText.size();

  std::string lines;
  for (const auto& image : images) {
    if (image.path.find('\n') != std::string::npos) continue;
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "image 0x%llx 0x%llx ",
                  static_cast<unsigned long long>(image.address),
                  static_cast<unsigned long long>(image.size));
    std::string line = numbers;
    line += image.buildID.empty() ? "-" : image.buildID;
    line += ' ';
    line += image.path;
    line += '\n';
    if (lines.size() + line.size() > kImagesCapacity) break;
    lines += line;
  }
  std::memcpy(state.images, lines.data(), lines.size());
  state.imagesLength = lines.size();

  prepareUnwinding();
  AlternateSignalStack::forThisThread();
  struct sigaction action {};
  action.sa_sigaction = handleFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    ::sigaction(kSignals[i], &action, &state.previous[i]);
  }
  state.installed = true;
  return true;
}

void CrashHandler::uninstall() {
  const std::lock_guard lock(installation);
  uninstallLocked();
}

}  // namespace velloran
