// Plays the app for the end-to-end tests: the app's own entry and library code, signed as the app,
// with a driver that works the real widgets the way a person would. The tests run it from an app
// bundle of their own, on Qt's offscreen platform.
//
// clang-format off
// It prints, on standard output:
//   initialized reporting=<0|1> windows=<n>    right after the app's initialiser
//   shown presentation=<tray|window>           once the tray entry is shown
// and answers each command line on standard input with one line (a name with spaces in quotes):
//   rows                 rows <name>|<name>|…   the application rows in the window, in order
//   tabs <name>          tabs <title>|<title>|…  the tab rows under a browser's row, in order
//   level <name> <n>     ok | no-row            sets the row's slider to n tenths with the keyboard
//   mute <name>          ok | no-row            clicks the row's icon
//   volume <name>        volume <level> <0|1>   what the mixer holds for the row's application
//   heard <name>         heard <level> | heard none   what the emulated output plays of it
//   hide, show           ok                     takes the tray entry off screen, or shows it again
//   state                state updater=<0|1> reporting=<0|1> tasks-ended=<0|1>
//   snapshot <file>      ok | no-window         writes the window as a PNG (for people to look at)
//   quit-shortcut        (no answer)            presses Ctrl+Q in the window
//   close-window         (no answer)            closes the window as its title bar would
// clang-format on

#include <unistd.h>

#include <QApplication>
#include <QSlider>
#include <QSocketNotifier>
#include <QTest>

#include <cstdio>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MixerFeature/Views/MixerView.hpp"
#include "Platform/CoreAudio/AudioScenario.hpp"
#include "Platform/CrashReporting/CrashReporting.hpp"
#include "Tests/MixerViews/ViewParts.hpp"
#include "Velloran/VelloranApp.hpp"

namespace {

using namespace velloran;
using testsupport::appRow;
using testsupport::muteButtonOf;
using testsupport::sliderOf;
using testsupport::tabRow;

void answer(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Lives as a child of the scene, so that it goes with it when the app ends.
class Driver final : public QObject {
 public:
  Driver(VelloranApp& app, MenuBarExtra& scene)
      : QObject(&scene), app_(app), scene_(scene), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { readCommands(); });
  }

 private:
  void readCommands() {
    char buffer[512];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
      // The test has gone: so does the app.
      notifier_.setEnabled(false);
      QCoreApplication::exit(3);
      return;
    }
    pending_.append(buffer, static_cast<std::size_t>(count));
    for (auto end = pending_.find('\n'); end != std::string::npos && notifier_.isEnabled();
         end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      run(line);
    }
  }

  MixerView* view() const { return dynamic_cast<MixerView*>(scene_.panel()); }

  // The application row whose name is `name`, shown in the window.
  AppRow* row(const std::string& name) const {
    MixerView* window = view();
    if (window == nullptr) return nullptr;
    for (const auto& app : app_.viewModel().apps()) {
      AppRow* found = appRow(*window, app.id);
      if (app.name == name && found != nullptr && found->isVisible()) return found;
    }
    return nullptr;
  }

  std::optional<AppID> appID(const std::string& name) const {
    for (const auto& app : app_.viewModel().apps()) {
      if (app.name == name) return app.id;
    }
    return std::nullopt;
  }

  void run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string name;
    words >> std::quoted(name);
    if (command == "rows") {
      std::string names;
      if (MixerView* window = view()) {
        for (const auto& app : app_.viewModel().apps()) {
          AppRow* found = appRow(*window, app.id);
          if (found == nullptr || !found->isVisible()) continue;
          names += (names.empty() ? "" : "|") + found->state().name;
        }
      }
      answer("rows " + names);
    } else if (command == "tabs") {
      std::string titles;
      const auto id = appID(name);
      if (MixerView* window = view(); window != nullptr && id) {
        const auto found = app_.viewModel().tabs().find(*id);
        if (found != app_.viewModel().tabs().end()) {
          for (const auto& tab : found->second) {
            TabRow* row = tabRow(*window, tab.id);
            if (row == nullptr || !row->isVisible()) continue;
            titles += (titles.empty() ? "" : "|") + row->state().name;
          }
        }
      }
      answer("tabs " + titles);
    } else if (command == "level") {
      int tenths = 0;
      words >> tenths;
      AppRow* found = row(name);
      if (found == nullptr) return answer("no-row");
      QSlider* slider = sliderOf(found);
      QTest::keyClick(slider, Qt::Key_Home);
      for (int step = 0; step < tenths; ++step) QTest::keyClick(slider, Qt::Key_PageUp);
      answer("ok");
    } else if (command == "mute") {
      AppRow* found = row(name);
      if (found == nullptr) return answer("no-row");
      QTest::mouseClick(muteButtonOf(found), Qt::LeftButton);
      answer("ok");
    } else if (command == "volume") {
      const auto id = appID(name);
      if (!id) return answer("no-row");
      const Volume volume = app_.viewModel().volume(*id);
      answer("volume " + std::to_string(volume.level()) + " " + (volume.isMuted() ? "1" : "0"));
    } else if (command == "heard") {
      answer(heard(name));
    } else if (command == "hide") {
      scene_.hide();
      answer("ok");
    } else if (command == "show") {
      scene_.show();
      answer("ok");
    } else if (command == "state") {
      answer(std::string("state updater=") + (app_.updater()->isStarted() ? "1" : "0") +
             " reporting=" + (CrashReporting::isEnabled() ? "1" : "0") +
             " tasks-ended=" + (scene_.tasksHaveEnded() ? "1" : "0"));
    } else if (command == "snapshot") {
      QWidget* window = scene_.panel();
      if (window == nullptr) return answer("no-window");
      answer(window->grab().save(QString::fromStdString(name), "PNG") ? "ok" : "not-written");
    } else if (command == "quit-shortcut") {
      QWidget* window = scene_.panel();
      if (window == nullptr) return answer("no-window");
      // The app is ending: what the test sends or closes from now on doesn't count.
      notifier_.setEnabled(false);
      QApplication::setActiveWindow(window);
      QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    } else if (command == "close-window") {
      if (scene_.panel() == nullptr) return answer("no-window");
      notifier_.setEnabled(false);
      scene_.panel()->close();
    } else {
      answer("unknown " + command);
    }
  }

  static std::string heard(const std::string& name) {
    const auto level = AudioScenario::heardLevel(name);
    if (!level) return "heard none";
    char text[32];
    std::snprintf(text, sizeof text, "heard %.3f", static_cast<double>(*level));
    return text;
  }

  VelloranApp& app_;
  MenuBarExtra& scene_;
  QSocketNotifier notifier_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  VelloranApp::LaunchHooks hooks{
      .initialized =
          [](VelloranApp&) {
            answer(std::string("initialized reporting=") +
                   (CrashReporting::isEnabled() ? "1" : "0") +
                   " windows=" + std::to_string(QApplication::topLevelWidgets().size()));
          },
      .shown =
          [](VelloranApp& app, MenuBarExtra& scene) {
            new Driver(app, scene);
            answer(std::string("shown presentation=") +
                   (scene.presentation() == MenuBarExtra::Presentation::tray ? "tray" : "window"));
          },
  };
  return VelloranApp::main(argc, argv, {}, std::move(hooks));
}
