#pragma once

#include <functional>
#include <optional>

#include "MixerFeature/Views/Card.hpp"
#include "MixerFeature/Views/OpenURLAction.hpp"

class QCheckBox;
class QPushButton;

namespace velloran {

class LinkButton;

// The first-run card: what the app does, the crash-report opt-in, the privacy page, and a button
// that dismisses the card. The checkbox shows the owner's value and only asks for a change.
class WelcomeCard : public Card {
 public:
  struct Actions {
    std::function<void(bool)> setSendsCrashReports;
    OpenURLAction openURL;
    std::function<void()> dismiss;
  };

  explicit WelcomeCard(QWidget* parent = nullptr);

  void setActions(Actions actions) { actions_ = std::move(actions); }
  void setState(bool sendsCrashReports, const URL& privacyPolicyURL);
  // The control where the keyboard starts on the card: the button that dismisses it, which
  // changes no setting, unlike the opt-in above it that a Space pressed before reading would tick.
  QWidget* firstFocus() const;

 private:
  Actions actions_;
  bool sendsCrashReports_ = false;
  std::optional<URL> privacyPolicyURL_;
  QCheckBox* crashReports_;
  LinkButton* privacy_;
  QPushButton* dismiss_;
};

}  // namespace velloran
