#include "Velloran/VelloranApp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLocation.hpp"
#include "Bridge/BrowserLinkClient.hpp"
#include "Bridge/BrowserTable.hpp"
#include "Bridge/Sockets.hpp"
#include "MixerFeature/Views/MixerView.hpp"
#include "Platform/Foundation/AppLogger.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/Folders.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/UpdateFramework/StandardUpdaterController.hpp"
#include "Platform/Workspace/Application.hpp"
#include "SystemAudio/LiveClients.hpp"
#include "Velloran/AppInfoLive.hpp"
#include "Velloran/CrashReports.hpp"
#include "Velloran/LaunchAtLogin.hpp"
#include "Velloran/QtMainExecutor.hpp"

namespace velloran {
namespace {

// How long the end of the app waits for its start-up tasks to wind down.
constexpr std::chrono::seconds kShutdownPatience{10};

const Logger& appLog() {
  static const Logger& log = makeAppLogger("App");
  return log;
}

// How long a starting copy of the app waits for one that is quitting: longer than a quitting app
// waits for its start-up tasks.
constexpr std::chrono::seconds kQuittingCopyPatience{15};

// The copy of the app that started this one to take its place, and is quitting (an update's
// relaunch). Read once; the variable is not passed on to what this app starts.
std::optional<pid_t> relaunchedFrom() {
  const char* value = std::getenv(relaunchedFromVariable);
  if (value == nullptr) return std::nullopt;
  const std::string text = value;
  ::unsetenv(relaunchedFromVariable);
  pid_t process = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), process);
  if (error != std::errc() || end != text.data() + text.size() || process <= 0) return std::nullopt;
  return process;
}

// Whether this copy of the app is the one that serves the browsers.
enum class Copy {
  only,
  // Another copy runs, or one that is quitting did not go in time.
  another,
  // Other copies can't be told apart from this one.
  unknown,
};

// One copy at a time owns the bridge socket; a second one started while the first runs leaves the
// first's socket alone and ends, while one that replaces a quitting copy waits for it to go and
// takes over. Without a way to tell, this copy doesn't run: two copies would each keep settings of
// their own and the last to quit would overwrite the other's.
Copy whichCopy() {
  const auto quitting = relaunchedFrom();
  const auto bundleID = Bundle::main().bundleIdentifier();
  if (!bundleID) return Copy::only;
  try {
    switch (
        claimSocketPath(BridgeLocation::socketURL(*bundleID), kQuittingCopyPatience, quitting)) {
      case SocketClaim::claimed:
        return Copy::only;
      case SocketClaim::listening:
        appLog().info("Velloran is already running; this copy quits");
        return Copy::another;
      case SocketClaim::held:
        appLog().error("Another copy of Velloran did not quit in time; this copy quits");
        return Copy::another;
    }
  } catch (const BridgeError& error) {
    appLog().error("Can't tell whether another copy of Velloran runs (%@); this copy quits", error);
  }
  return Copy::unknown;
}

// An image of the app's own resources: "<name>.svg" or "<name>.png" in its resource folder.
QIcon resourceImage(std::string_view name) {
  const std::string folder = Bundle::main().resourceURL().path();
  for (const std::string_view extension : {".svg", ".png"}) {
    const QString path =
        QString::fromStdString(folder + "/" + std::string(name) + std::string(extension));
    if (QFile::exists(path)) return QIcon(path);
  }
  return {};
}

// SIGINT and SIGTERM end the app as its Quit button does, so that the start-up tasks wind down and
// the mixer saves its volumes. A second signal meets the default action and ends the process at
// once, in case winding down hangs.
class TerminationSignals {
 public:
  TerminationSignals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readEnd_ = ends[0];
    writeEnd.store(ends[1]);
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      char drained[16];
      while (::read(readEnd_, drained, sizeof drained) > 0) {
      }
      Application::terminate();
    });
    struct sigaction action {};
    action.sa_handler = &TerminationSignals::handle;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  ~TerminationSignals() {
    if (readEnd_ < 0) return;
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    notifier_.reset();
    ::close(writeEnd.exchange(-1));
    ::close(readEnd_);
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  static void handle(int) {
    const int saved = errno;
    const char byte = 1;
    const int end = writeEnd.load();
    if (end >= 0) [[maybe_unused]]
      const auto written = ::write(end, &byte, 1);
    errno = saved;
  }

  static inline std::atomic<int> writeEnd{-1};
  int readEnd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// Serves the event loop until `done` holds or `patience` has passed; returns `done()`.
bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(std::chrono::milliseconds(10));
  QTimer::singleShot(patience, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

}  // namespace

int VelloranApp::main(int argc, char** argv, Options options, LaunchHooks hooks) {
  // Started with any of them closed, the app's first socket or file would take its place.
  ProcessInfo::openClosedStandardDescriptors();
  // The program has loaded: an update that started this copy may let the previous version go.
  // Said before waiting for the copy it replaces, which holds the bridge until it has quit.
  tellRelaunchingAppStarted();
  switch (whichCopy()) {
    case Copy::only:
      break;
    case Copy::another:
      return 0;
    case Copy::unknown:
      return EXIT_FAILURE;
  }
  QApplication application(argc, argv);
  // The panel closes all the time; the app ends only when the user quits.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Velloran"));
  QApplication::setWindowIcon(resourceImage("AppIcon"));
  const auto executor = QtMainExecutor::make();
  setMainExecutor(executor);
  int status = 0;
  {
    const TerminationSignals signals;
    auto app = std::make_unique<VelloranApp>(std::move(options));
    if (hooks.initialized) hooks.initialized(*app);
    auto scene = app->body();
    scene->show();
    if (hooks.shown) hooks.shown(*app, *scene);
    status = QApplication::exec();

    scene->hide();
    if (!serveUntil([&] { return scene->tasksHaveEnded(); }, kShutdownPatience)) {
      // Their frames still refer to the view models: leave everything as it is.
      appLog().error("The start-up tasks did not end in time; quitting without them");
      (void)scene.release();
      (void)app.release();
    }
  }
  setMainExecutor(nullptr);
  executor->close();
  return status;
}

VelloranApp::VelloranApp(Options options) : options_(std::move(options)) {
  // 1. The mixer view model waits for its first read.
  // 2. The update driver, not started.
  auto showingModalAlert = [](bool isModal) {
    isUpdateAlertModal.store(isModal, std::memory_order_relaxed);
  };
  updater_ = options_.updaterEnvironment
                 ? std::make_unique<AppUpdater>(showingModalAlert, *options_.updaterEnvironment)
                 : std::make_unique<AppUpdater>(showingModalAlert);
  // 3. Crash reports, when the user opted in (and an endpoint is configured).
  if (UserDefaults::standard()->boolForKey(kSendsCrashReportsKey)) startCrashReports();
  // 4. The updater client.
  UpdaterClient updaterClient = updater_->client();
  // 5. The app information, once for the life of the app.
  AppInfo appInfo = liveAppInfo();
  // 6. The support view model.
  support_ = std::make_unique<SupportViewModel>(std::move(updaterClient), liveCrashReportsClient(),
                                                std::move(appInfo));
}

VelloranApp::~VelloranApp() = default;

std::unique_ptr<MenuBarExtra> VelloranApp::body() {
  return std::make_unique<MenuBarExtra>(
      menuBarLabel(), [this] { return menuContent(); },
      options_.presentation.value_or(MenuBarExtra::automaticPresentation()));
}

QWidget* VelloranApp::menuContent() {
  return new MixerView(viewModel(), *support_,
                       storedFlag(UserDefaults::standard(), std::string(kWelcomeDismissedKey)));
}

MenuBarLabel VelloranApp::menuBarLabel() {
  QIcon image = resourceImage("MenuBarIcon");
  // A one-colour glyph that the desktop may tint to suit its panel.
  image.setIsMask(true);
  return MenuBarLabel{
      .image = std::move(image),
      // The app's name, the same in every language.
      .accessibilityLabel = QStringLiteral("Velloran"),
      .tasks = {[this] { return mixerTask(); }, [this] { return supportTask(); }},
  };
}

Task<void> VelloranApp::mixerTask() {
  co_await hopTo(mainExecutor());
  installHostManifests();
  MixerViewModel& model = viewModel();
  co_await model.run();
}

Task<void> VelloranApp::supportTask() {
  co_await hopTo(mainExecutor());
  // However often the entry is shown, the updater starts once per process.
  if (updater_ && !updater_->isStarted()) updater_->startOnce();
  co_await support_->run();
}

MixerViewModel& VelloranApp::viewModel() {
  if (!viewModel_) {
    viewModel_ = options_.makeMixerViewModel ? options_.makeMixerViewModel() : makeMixerViewModel();
  }
  return *viewModel_;
}

std::unique_ptr<MixerViewModel> makeMixerViewModel() {
  return std::make_unique<MixerViewModel>(liveAudioProcessClient(), liveAppVolumeClient(),
                                          liveBrowserLinkClient(), VolumeStoreClient::live(),
                                          liveLaunchAtLoginClient(), kExtensionWait);
}

void installHostManifests() {
  HostManifestInstaller::install(BridgeLocation::hostExecutable(Bundle::main().bundleURL()),
                                 ChromiumBrowser::all(), Folders::applicationSupportDirectory());
}

}  // namespace velloran
