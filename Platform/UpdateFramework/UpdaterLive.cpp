#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/PipeWrite.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Security/CodeSigning.hpp"
#include "Platform/Security/FileDescriptor.hpp"
#include "Platform/UpdateFramework/StandardUpdaterController.hpp"
#include "Platform/UpdateFramework/UpdateDialogs.hpp"

namespace velloran {

namespace {

// The kernel's release ("6.1.0-18-amd64" gives "6.1.0"): the system version that feeds name.
std::string runningSystemVersion() {
  utsname name{};
  if (::uname(&name) != 0) return "0";
  std::string release = name.release;
  const auto end = release.find_first_not_of("0123456789.");
  return release.substr(0, end);
}

// Ends the app through its event loop, or at once without one.
void quitApp() {
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::quit();
  } else {
    std::exit(0);
  }
}

}  // namespace

UpdaterHost UpdaterHost::live(UpdaterRunLoop runLoop) {
  const Bundle& main = Bundle::main();
  return UpdaterHost{
      .bundlePath = main.bundleURL().path(),
      .infoDictionary = main.infoDictionary(),
      .defaults = UserDefaults::standard(),
      .runLoop = std::move(runLoop),
      .now = [] { return Date::now(); },
      .systemVersion = runningSystemVersion(),
      .signature = CodeSigning::selfSigningInformation(),
      .userInterface = std::make_shared<UpdateDialogs>(),
      .launch = [](const std::filesystem::path& executable,
                   std::stop_token stop) -> std::optional<std::string> {
        auto started = startProgram(executable, relaunchPatience, std::move(stop));
        if (auto* failure = std::get_if<std::string>(&started)) return std::move(*failure);
        return std::nullopt;
      },
      .quit = quitApp,
      .limits = {},
  };
}

std::variant<pid_t, std::string> UpdaterHost::startProgram(const std::filesystem::path& executable,
                                                           std::chrono::milliseconds patience,
                                                           std::stop_token stop) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  const FileDescriptor reader(ends[0]);
  FileDescriptor writer(ends[1]);
  // The new version finds the write end at the reader's number: it must not keep the reader, and
  // duplicating onto another number clears the close-on-exec flag that keeps the write end from
  // every other program this app starts.
  const int inherited = reader.get();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), inherited);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const std::string path = executable.string();
  char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
  // The new version learns which process it replaces, so that it waits for this one to go before
  // it takes over the bridge, and where to say that it has started.
  const std::string quitting = std::string(relaunchedFromVariable) + "=";
  const std::string started = std::string(relaunchStartedVariable) + "=";
  std::vector<std::string> variables{quitting + std::to_string(::getpid()),
                                     started + std::to_string(inherited)};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (!variable.starts_with(quitting) && !variable.starts_with(started)) {
      variables.emplace_back(variable);
    }
  }
  std::vector<char*> environment;
  for (auto& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  pid_t child = 0;
  const int status =
      ::posix_spawn(&child, path.c_str(), &actions, &attributes, arguments, environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // From here on only the new version holds the write end: the reader sees its end when it ends.
  writer.reset();
  if (status != 0) return std::string(std::strerror(status));

  // Ends the wait when the caller stops it.
  const FileDescriptor stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const std::stop_callback onStop(stop, [&stopped] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopped.get(), &one, sizeof one);
  });
  // A handle on the child, to wait for its end when it closes the pipe without a word.
  const FileDescriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, child, 0u)));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Waits (within the patience, unless stopped) until `descriptor` can be read; false when it
  // can't in time.
  const auto await = [&](int descriptor) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entries[] = {{descriptor, POLLIN, 0}, {stopped.get(), POLLIN, 0}};
      const int ready =
          ::poll(entries, stopped.isValid() ? 2 : 1,
                 static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0 && entries[0].revents != 0 && entries[1].revents == 0;
    }
  };

  std::string failure = "it did not say that it had started in time";
  if (await(reader.get())) {
    char byte = 0;
    ssize_t count = 0;
    do {
      count = ::read(reader.get(), &byte, 1);
    } while (count < 0 && errno == EINTR);
    if (count == 1) return child;
    failure = "it closed its end of the pipe before it had started";
    // It closed its end, most likely by ending: give it the rest of the patience to be gone.
    if (handle.isValid()) await(handle.get());
  } else if (stop.stop_requested()) {
    failure = "the wait for it was given up";
  }
  int ending = 0;
  const pid_t ended = ::waitpid(child, &ending, WNOHANG);
  // Reaped elsewhere already, its number may be another process's by now.
  if (ended < 0) return failure;
  if (ended == 0) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, &ending, 0) < 0 && errno == EINTR) {
    }
    return failure;
  }
  if (WIFEXITED(ending)) {
    return "it ended with status " + std::to_string(WEXITSTATUS(ending)) + " before it had started";
  }
  if (WIFSIGNALED(ending)) {
    return "it ended by signal " + std::to_string(WTERMSIG(ending)) + " before it had started";
  }
  return failure;
}

void tellRelaunchingAppStarted() {
  const char* value = std::getenv(relaunchStartedVariable);
  if (value == nullptr) return;
  const std::string text = value;
  ::unsetenv(relaunchStartedVariable);
  int descriptor = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), descriptor);
  if (error != std::errc() || end != text.data() + text.size() || descriptor <= STDERR_FILENO) {
    return;
  }
  // Whatever else the number names (a file this program has opened) is left alone.
  struct stat status {};
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY || ::fstat(descriptor, &status) != 0 ||
      !S_ISFIFO(status.st_mode)) {
    return;
  }
  const char started = 1;
  // The app that waits may have given up on it already.
  (void)writeWithoutSigpipe(descriptor, &started, 1);
  ::close(descriptor);
}

UpdaterControllerFactory StandardUpdaterController::factory(UpdaterRunLoop runLoop) {
  return [runLoop](bool startingUpdater, UpdaterDelegate& updaterDelegate,
                   UserDriverDelegate& userDriverDelegate) -> std::unique_ptr<UpdaterController> {
    return std::make_unique<StandardUpdaterController>(
        startingUpdater, updaterDelegate, userDriverDelegate, UpdaterHost::live(runLoop));
  };
}

}  // namespace velloran
