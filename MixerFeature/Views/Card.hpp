#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "Domain/AudioApp.hpp"
#include "MixerFeature/Views/Symbol.hpp"
#include "Platform/Foundation/URL.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

namespace velloran {

// The window's open-URL action: how its links and buttons open pages.
using OpenURLAction = std::function<void(const URL&)>;

// A button drawn as a link: an optional symbol and a text in the link colour.
class LinkButton : public QAbstractButton {
 public:
  LinkButton(const QString& text, std::optional<Symbol> symbol, const QFont& font,
             QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int symbolSide() const;
  std::optional<Symbol> symbol_;
};

// The shared look of the banners and the welcome card: their content padded 10 pixels, as wide as
// the window allows, on a faint rounded fill.
class Card : public QWidget {
 public:
  explicit Card(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// "An update is waiting": its version and a button that shows it.
class UpdateBanner : public Card {
 public:
  explicit UpdateBanner(QWidget* parent = nullptr);

  void setVersion(const std::string& version);
  void setShowUpdate(std::function<void()> showUpdate) { showUpdate_ = std::move(showUpdate); }

  QLabel* titleLabel() const { return title_; }
  QPushButton* showButton() const { return show_; }

 private:
  std::function<void()> showUpdate_;
  QLabel* title_;
  QPushButton* show_;
};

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

  QCheckBox* crashReportsCheckBox() const { return crashReports_; }
  QAbstractButton* privacyLink() const { return privacy_; }
  QPushButton* dismissButton() const { return dismiss_; }

 private:
  Actions actions_;
  bool sendsCrashReports_ = false;
  std::optional<URL> privacyPolicyURL_;
  QCheckBox* crashReports_;
  LinkButton* privacy_;
  QPushButton* dismiss_;
};

// "Audio capture seems denied", with a button that opens the audio-capture privacy settings.
class PermissionBanner : public Card {
 public:
  explicit PermissionBanner(QWidget* parent = nullptr);

  void setOpenURL(OpenURLAction openURL) { openURL_ = std::move(openURL); }
  QPushButton* openSettingsButton() const { return openSettings_; }

  // The address of the audio-capture privacy settings, made once.
  static const URL& privacySettingsURL();

 private:
  OpenURLAction openURL_;
  QPushButton* openSettings_;
};

// The invitation under a browser's row to install the extension: a link that opens the
// extension's store page in that very browser, whatever the default browser is.
class ExtensionInvitation : public QWidget {
 public:
  explicit ExtensionInvitation(QWidget* parent = nullptr);

  void setState(const AudioApp& browser, const URL& page);
  QAbstractButton* link() const { return link_; }

 private:
  std::optional<AudioApp> browser_;
  std::optional<URL> page_;
  LinkButton* link_;
};

}  // namespace velloran
