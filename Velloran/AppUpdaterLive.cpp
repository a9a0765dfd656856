/*
 * Supplies the running app's environment to the update driver: the standard defaults, the main
 * bundle's build, the system's time, application activation, and a standard controller whose run
 * loop posts to the main executor and times against the continuous clock. The one-argument
 * AppUpdater constructor delegates to the two-argument one with this environment.
 */
#include "Concurrency/Clock.hpp"
#include "Concurrency/Executor.hpp"
#include "Platform/UpdateFramework/StandardUpdaterController.hpp"
#include "Platform/Workspace/Application.hpp"
#include "Velloran/AppUpdater.hpp"

namespace velloran {

namespace {

// The updater's main thread is the app's main executor; its schedule runs on the continuous clock.
UpdaterRunLoop mainRunLoop() {
  auto clock = continuousClock();
  return UpdaterRunLoop{
      .post =
          [](std::function<void()> job) {
            // A job posted while no main executor exists is dropped.
            if (auto main = mainExecutor()) main->enqueue(std::move(job));
          },
      .now = [clock] { return clock->now().time_since_epoch(); },
      .schedule =
          [clock](std::chrono::nanoseconds deadline, std::function<void()> fire) {
            // Deadlines use the same nanoseconds-since-epoch scale as `now`.
            return clock->schedule(Instant(deadline), std::move(fire));
          },
      .cancel = [clock](UpdaterRunLoop::TimerID timer) { clock->cancel(timer); },
  };
}

}  // namespace

AppUpdaterEnvironment AppUpdaterEnvironment::live() {
  return AppUpdaterEnvironment{
      .defaults = UserDefaults::standard(),
      .currentBuild = [] { return velloran::currentBuild(); },
      .now = [] { return Date::now(); },
      .activateApplication = Application::activate,
      .makeController = StandardUpdaterController::factory(mainRunLoop()),
  };
}

AppUpdater::AppUpdater(std::function<void(bool)> showingModalAlert)
    : AppUpdater(std::move(showingModalAlert), AppUpdaterEnvironment::live()) {}

}  // namespace velloran
