#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Concurrency/Task.hpp"
#include "MixerFeature/MixerViewModel.hpp"
#include "MixerFeature/SupportViewModel.hpp"
#include "Velloran/AppUpdater.hpp"
#include "Velloran/MenuBarExtra.hpp"

class QWidget;

namespace velloran {

// The extension wait of the mixer: how long a run waits for the extension before it invites the
// user to install it.
inline constexpr std::chrono::seconds kExtensionWait{35};

// The menu-bar app: it owns the mixer view model, the update driver and the support view model,
// gives the view models every live client, declares the one tray entry whose panel is the mixer
// window, and runs the two start-up tasks while that entry is shown. It is the only place where
// live values meet the view models.
//
// Everything runs on the main thread, Qt's event loop, which `main` installs as the main executor
// before the app is made.
class VelloranApp {
 public:
  // What tests replace; each empty member stands for the live value.
  struct Options {
    std::function<std::unique_ptr<MixerViewModel>()> makeMixerViewModel;
    std::optional<AppUpdaterEnvironment> updaterEnvironment;
    std::optional<MenuBarExtra::Presentation> presentation;
  };

  // What a program that plays the app sees of the launch; both on the main thread.
  struct LaunchHooks {
    // Right after the initialiser, before the scene exists.
    std::function<void(VelloranApp&)> initialized;
    // Once the scene is shown, before the event loop runs.
    std::function<void(VelloranApp&, MenuBarExtra&)> shown;
  };

  // The process entry: makes the QApplication and the main executor, the app and its scene, and
  // serves the event loop until the user quits (the Quit button, Ctrl+Q, closing the window where
  // there is no tray) or the process is asked to end (SIGINT, SIGTERM). Then it lets the start-up
  // tasks end (the mixer saves its volumes once more) and returns the exit status. A copy started
  // while another runs ends at once with a log line and status 0; one that an update started in
  // place of a quitting copy first tells the update that it has started, then, while the bridge is
  // still held, waits up to 15 seconds for that copy to go. One that can't tell whether another
  // copy runs (the bridge's folder can't be locked) ends with a log line and status 1.
  static int main(int argc, char** argv, Options options = {}, LaunchHooks hooks = {});

  // The initialiser: creates the update driver (not started), starts crash reports when the user
  // opted in and an endpoint is configured, and builds the support view model. The mixer view
  // model is built at its first read.
  explicit VelloranApp(Options options = {});
  VelloranApp(const VelloranApp&) = delete;
  VelloranApp& operator=(const VelloranApp&) = delete;
  ~VelloranApp();

  // The one scene: the tray entry with menuBarLabel() whose panel is menuContent().
  std::unique_ptr<MenuBarExtra> body();
  // The mixer window over the two view models and the stored "isWelcomeDismissed" flag. The caller
  // owns it. Builds the mixer view model when nothing has read it yet.
  QWidget* menuContent();
  // The "MenuBarIcon" image of the app's resources, the label "Velloran" in every language, and
  // the two start-up tasks, mixer first.
  MenuBarLabel menuBarLabel();

  // Writes the host manifests, then runs the mixer view model until cancelled (or its application
  // stream ends).
  Task<void> mixerTask();
  // Starts the updater once per process, then runs the support view model until cancelled.
  Task<void> supportTask();

  // The mixer view model; the first read builds it.
  MixerViewModel& viewModel();
  bool hasBuiltViewModel() const { return viewModel_ != nullptr; }
  AppUpdater* updater() const { return updater_.get(); }
  SupportViewModel& support() const { return *support_; }

 private:
  Options options_;
  std::unique_ptr<MixerViewModel> viewModel_;
  std::unique_ptr<AppUpdater> updater_;
  std::unique_ptr<SupportViewModel> support_;
};

// The mixer view model over the live clients, with the 35-second extension wait.
std::unique_ptr<MixerViewModel> makeMixerViewModel();

// Writes the host manifest for every supported browser that is installed for this user, naming
// the host program of the app bundle that runs.
void installHostManifests();

}  // namespace velloran
