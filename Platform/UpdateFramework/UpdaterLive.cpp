#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>

#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Security/CodeSigning.hpp"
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
      .launch = [](const std::filesystem::path& executable) -> std::optional<std::string> {
        auto started = startProgram(executable);
        if (auto* failure = std::get_if<std::string>(&started)) return std::move(*failure);
        return std::nullopt;
      },
      .quit = quitApp,
      .limits = {},
  };
}

std::variant<pid_t, std::string> UpdaterHost::startProgram(
    const std::filesystem::path& executable) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const std::string path = executable.string();
  char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
  // The new version learns which process it replaces, so that it waits for this one to go before
  // it takes over the bridge.
  const std::string prefix = std::string(relaunchedFromVariable) + "=";
  std::vector<std::string> variables{prefix + std::to_string(::getpid())};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) variables.emplace_back(*entry);
  }
  std::vector<char*> environment;
  for (auto& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  pid_t child = 0;
  const int status =
      ::posix_spawn(&child, path.c_str(), nullptr, &attributes, arguments, environment.data());
  posix_spawnattr_destroy(&attributes);
  if (status != 0) return std::string(std::strerror(status));
  return child;
}

UpdaterControllerFactory StandardUpdaterController::factory(UpdaterRunLoop runLoop) {
  return [runLoop](bool startingUpdater, UpdaterDelegate& updaterDelegate,
                   UserDriverDelegate& userDriverDelegate) -> std::unique_ptr<UpdaterController> {
    return std::make_unique<StandardUpdaterController>(
        startingUpdater, updaterDelegate, userDriverDelegate, UpdaterHost::live(runLoop));
  };
}

}  // namespace velloran
