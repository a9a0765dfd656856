#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "Domain/UpdateCheck.hpp"
#include "MixerFeature/Views/OpenURLAction.hpp"
#include "Platform/Foundation/URL.hpp"

class QAction;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;

namespace velloran {

class MenuButton;
class PlainButton;
class ProgressSpinner;
class SymbolView;

// The bottom of the window: the launch-at-login checkbox; then the version line with the state
// of the last update check (a button that checks again quietly, when the updater is there), the
// more menu and the Quit button.
class FooterView : public QWidget {
 public:
  struct State {
    bool launchesAtLogin = false;
    std::string version;
    UpdateCheck lastCheck;
    bool sendsCrashReports = false;
    std::optional<URL> feedbackURL;
    std::optional<URL> privacyPolicyURL;
  };
  struct Actions {
    std::function<void(bool)> setLaunchesAtLogin;
    // Absent when the updater is unavailable: the version line is then bare text and the menu
    // has no update item.
    std::function<void()> checkQuietly;
    std::function<void()> checkForUpdates;
    std::function<void(bool)> setSendsCrashReports;
    OpenURLAction openURL;
  };

  explicit FooterView(QWidget* parent = nullptr);

  void setActions(Actions actions);
  void setState(const State& state);

 private:
  void rebuildVersionLine();
  void rebuildMenu();
  void applyCheckState();

  Actions actions_;
  State state_;
  bool hasActions_ = false;

  QCheckBox* launchAtLogin_;
  QHBoxLayout* bottomLine_;
  QWidget* versionContent_;
  QLabel* versionLabel_;
  ProgressSpinner* spinner_;
  SymbolView* failedMark_;
  SymbolView* upToDateMark_;
  PlainButton* versionButton_ = nullptr;
  MenuButton* more_;
  QMenu* menu_;
  QAction* crashReportsItem_ = nullptr;
  QPushButton* quit_;
};

}  // namespace velloran
