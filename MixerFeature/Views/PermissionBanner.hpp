#pragma once

#include "MixerFeature/Views/Card.hpp"
#include "MixerFeature/Views/OpenURLAction.hpp"

class QPushButton;

namespace velloran {

// "Audio capture seems denied", with a button that opens the audio-capture privacy settings.
class PermissionBanner : public Card {
 public:
  explicit PermissionBanner(QWidget* parent = nullptr);

  void setOpenURL(OpenURLAction openURL) { openURL_ = std::move(openURL); }

  // The address of the audio-capture privacy settings, made once.
  static const URL& privacySettingsURL();

 private:
  OpenURLAction openURL_;
  QPushButton* openSettings_;
};

}  // namespace velloran
