#include "Platform/Security/CodeSigning.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/Security/CodeSignature.hpp"
#include "Platform/Security/TrustAnchor.hpp"

// Linux 6.5 and later hand out a pidfd of a socket's peer; older C library headers lack the name.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velloran {

namespace {

[[noreturn]] void throwError(int error) {
  throw std::system_error(error, std::generic_category(), "Reading the peer's credentials");
}

std::string procPath(std::int32_t processIdentifier, const char* entry) {
  return "/proc/" + std::to_string(processIdentifier) + "/" + entry;
}

// Field 22 of /proc/<pid>/stat. The command name (field 2) is in parentheses and may itself hold
// spaces and parentheses, so the fields are counted from the last closing parenthesis.
std::optional<std::uint64_t> startTime(std::int32_t processIdentifier) {
  FileDescriptor file(::open(procPath(processIdentifier, "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.isValid()) return std::nullopt;
  char buffer[4096];
  std::size_t filled = 0;
  while (filled < sizeof buffer) {
    const ssize_t count = ::read(file.get(), buffer + filled, sizeof buffer - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  std::string_view text(buffer, filled);
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // After the parenthesis come fields 3, 4, …; skip to field 22.
  for (int field = 3; field < 22; ++field) {
    const auto space = text.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    text.remove_prefix(space);
  }
  if (!text.starts_with(' ')) return std::nullopt;
  text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() ||
      (end != text.data() + text.size() && *end != ' '))
    return std::nullopt;
  return value;
}

// A pidfd becomes readable once its process has exited (before it is reaped).
bool hasExited(const FileDescriptor& process) {
  pollfd entry{process.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready != 0;
  }
}

std::optional<std::pair<dev_t, ino_t>> fileIdentity(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  return std::pair(status.st_dev, status.st_ino);
}

// Whether the token's process is still running, is still the one that connected, and still runs
// the executable the code object holds.
bool stillRuns(const AuditToken& token, const FileDescriptor& process, int executable) {
  if (hasExited(process) || startTime(token.processIdentifier()) != token.startTime()) return false;
  struct stat now {};
  if (::stat(procPath(token.processIdentifier(), "exe").c_str(), &now) != 0) return false;
  const auto held = fileIdentity(executable);
  return held && held->first == now.st_dev && held->second == now.st_ino && !hasExited(process);
}

}  // namespace

std::optional<CodeObject> CodeSigning::selfCode() {
  FileDescriptor executable(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!executable.isValid()) return std::nullopt;
  return CodeObject(std::make_shared<const CodeObject::State>(
      CodeObject::State{std::move(executable), std::nullopt}));
}

std::optional<CodeObject> CodeSigning::staticCode(const std::filesystem::path& path) {
  FileDescriptor executable(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!executable.isValid()) return std::nullopt;
  struct stat status {};
  if (::fstat(executable.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return CodeObject(std::make_shared<const CodeObject::State>(
      CodeObject::State{std::move(executable), std::nullopt}));
}

AuditToken CodeSigning::peerAuditToken(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    throwError(errno);
  }
  // An unconnected socket, or a socket of another family, reports no process.
  if (length != sizeof credentials || credentials.pid <= 0) throwError(ENOTCONN);

  // The kernel's own reference to the process that connected, where it offers one; otherwise a
  // pidfd of whatever now has that process id, which the start time below can't tell apart from
  // the peer if the peer already exited and its id was reused.
  int handle = -1;
  length = sizeof handle;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &handle, &length) != 0) {
    const int error = errno;
    if (error != ENOPROTOOPT && error != EINVAL) throwError(error);
    // Called through syscall(): this C library's declaration of pidfd_open lacks C linkage.
    handle = static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0u));
    if (handle < 0) throwError(errno);
  }
  FileDescriptor owned(handle);
  auto process = std::make_shared<const FileDescriptor>(std::move(owned));

  // The start time is read while the process is alive, so it is the start time of this process
  // and not of a later one that was given the same id.
  const auto started = startTime(credentials.pid);
  if (!started || hasExited(*process)) throwError(ESRCH);
  return AuditToken(credentials.pid, credentials.uid, credentials.gid, *started,
                    std::move(process));
}

std::optional<CodeObject> CodeSigning::guestCode(const AuditToken& token) {
  if (!token.process_ || !token.process_->isValid()) return std::nullopt;
  FileDescriptor executable(
      ::open(procPath(token.processIdentifier(), "exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!executable.isValid()) return std::nullopt;
  // The process was alive after the file was opened, so the id still named it when it was.
  if (!stillRuns(token, *token.process_, executable.get())) return std::nullopt;
  return CodeObject(
      std::make_shared<const CodeObject::State>(CodeObject::State{std::move(executable), token}));
}

namespace {

// The size of an open regular file; none for anything else.
std::optional<std::uint64_t> regularFileSize(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

std::optional<SigningInformation> CodeSigning::signingInformation(const CodeObject& code) {
  const auto anchor = TrustAnchor::current();
  if (!anchor) return std::nullopt;
  const int executable = code.state_->executable.get();
  const auto size = regularFileSize(executable);
  if (!size) return std::nullopt;
  return CodeSignature::verify(*size, CodeSignature::reader(executable), *anchor);
}

std::optional<SigningInformation> CodeSigning::selfSigningInformation() {
  // The check hashes the whole executable, which does not change under a running process, nor
  // does the anchor it trusts: the first answer holds for the rest of the run.
  static const std::optional<SigningInformation> information =
      []() -> std::optional<SigningInformation> {
    const auto code = selfCode();
    if (!code) return std::nullopt;
    return signingInformation(*code);
  }();
  return information;
}

std::optional<SigningInformation> CodeSigning::selfCertifiedSigner() {
  const auto anchor = TrustAnchor::current();
  const auto code = selfCode();
  if (!anchor || !code) return std::nullopt;
  const int executable = code->state_->executable.get();
  const auto size = regularFileSize(executable);
  if (!size) return std::nullopt;
  return CodeSignature::certifiedSigner(*size, CodeSignature::reader(executable), *anchor);
}

bool CodeSigning::checkValidity(const CodeObject& code, const CodeRequirement& requirement) {
  return checkValidity(code, requirement, ValidityOptions{});
}

std::optional<VerifiedExecutables::Identity> CodeSigning::executableIdentity(
    const CodeObject& code) {
  return VerifiedExecutables::identity(code.state_->executable.get());
}

std::optional<bool> CodeSigning::checkRemembered(const CodeObject& code,
                                                 const CodeRequirement& requirement,
                                                 VerifiedExecutables& verified) {
  const auto verdict = check(code, requirement, {CodeSignature::maxContentSize, &verified}, false);
  if (!verdict) return std::nullopt;
  return *verdict == Verdict::satisfied;
}

bool CodeSigning::checkValidity(const CodeObject& code, const CodeRequirement& requirement,
                                const ValidityOptions& options) {
  return checkVerdict(code, requirement, options) == Verdict::satisfied;
}

CodeSigning::Verdict CodeSigning::checkVerdict(const CodeObject& code,
                                               const CodeRequirement& requirement,
                                               const ValidityOptions& options) {
  return check(code, requirement, options, true).value_or(Verdict::executableRefused);
}

std::optional<CodeSigning::Verdict> CodeSigning::check(const CodeObject& code,
                                                       const CodeRequirement& requirement,
                                                       const ValidityOptions& options,
                                                       bool mayRead) {
  try {
    const auto& guest = code.guest();
    if (guest && guest->userIdentifier() != ::geteuid()) return Verdict::processRefused;
    const auto anchor = TrustAnchor::current();
    if (!anchor) return Verdict::executableRefused;
    const int executable = code.state_->executable.get();
    const auto checkStarted = std::chrono::system_clock::now();
    const auto identity = VerifiedExecutables::identity(executable);
    if (!identity || identity->size < 0) return Verdict::executableRefused;
    const SigningInformation required{requirement.identifier(), requirement.teamIdentifier()};
    std::optional<SigningInformation> information;
    if (options.verified != nullptr) information = options.verified->find(*identity, *anchor);
    if (!information) {
      if (!mayRead) return std::nullopt;
      struct stat status {};
      if (::fstat(executable, &status) != 0 || !S_ISREG(status.st_mode)) {
        return Verdict::executableRefused;
      }
      information = CodeSignature::verify(static_cast<std::uint64_t>(identity->size),
                                          CodeSignature::reader(executable), *anchor,
                                          {required, options.maximumSize});
      if (!information) return Verdict::executableRefused;
      // Read again after the content: a file written to meanwhile is not the file verified.
      if (options.verified != nullptr && VerifiedExecutables::identity(executable) == identity) {
        options.verified->remember(*identity, *anchor, *information, checkStarted);
      }
    }
    if (*information != required) return Verdict::executableRefused;
    // Checked after reading the file, so a process that exited or replaced its program while the
    // file was read is refused.
    if (guest && !stillRuns(*guest, *guest->process_, code.state_->executable.get())) {
      return Verdict::processRefused;
    }
    return Verdict::satisfied;
  } catch (...) {
    // Only allocation can fail in here; a failed check is a refusal.
    return Verdict::processRefused;
  }
}

}  // namespace velloran
