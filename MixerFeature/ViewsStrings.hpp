#pragma once

#include <string>
#include <string_view>

#include "Platform/Foundation/Bundle.hpp"

namespace velloran {

// Every text of the mixer's window and of the feedback mail comes from the string table "Views" of
// the mixer's resource bundle (moduleBundle()), in the user's current language; each lookup
// follows the locale as it is at that moment.

// The text of a key without argument; the key itself when the table has no entry for it.
std::string localizedResource(std::string_view key);
// The text of a key whose entry is a format with one text placeholder, filled with `argument`;
// the argument alone when the table has no entry for the key.
std::string localizedResource(std::string_view key, std::string_view argument);

// The same lookups in the "Views" table of another bundle.
std::string localizedResource(std::string_view key, const Bundle& bundle);
std::string localizedResource(std::string_view key, std::string_view argument,
                              const Bundle& bundle);

// One accessor per key of the "Views" table, named after the key.
struct ViewsStrings {
  // Label of the window when it has no row.
  static std::string mixerEmptyTitle();
  // The quit button.
  static std::string mixerQuit();
  // Help and accessibility text of a row's playing mark.
  static std::string sourceRowPlaying();
  // Help and accessibility label of the mute button, with the row's name.
  static std::string sourceRowMute(std::string_view name);
  // The same for a muted row.
  static std::string sourceRowUnmute(std::string_view name);
  // The slider's accessibility value while muted or silenced, with the level as percent text.
  static std::string sourceRowMuted(std::string_view percent);
  // The name of a tab without a title.
  static std::string tabRowUntitled();
  // Title and help of the invitation to install the extension.
  static std::string extensionInvitation();
  static std::string extensionInvitationHelp();
  // Accessibility label of the invitation, with the browser's name.
  static std::string extensionInvitationAccessibility(std::string_view browser);
  // The permission banner: title, text and button.
  static std::string permissionTitle();
  static std::string permissionMessage();
  static std::string permissionOpenSettings();
  // Label of the update banner, with the update's version, and its button.
  static std::string updateTitle(std::string_view version);
  static std::string updateShow();
  // The welcome card.
  static std::string welcomeTitle();
  static std::string welcomeMessage();
  static std::string welcomeTabs();
  static std::string welcomeCrashReportsNote();
  static std::string welcomeDismiss();
  // The crash-report checkbox (welcome card and footer menu).
  static std::string crashReportsToggle();
  // The privacy page item (welcome card and footer menu).
  static std::string privacyPolicy();
  // The footer.
  static std::string footerOpenAtLogin();
  static std::string footerMore();
  static std::string footerCheckForUpdates();
  static std::string footerSendFeedback();
  // Help and accessibility texts of the version line.
  static std::string versionCheck();
  static std::string versionChecking();
  static std::string versionFailed();
  static std::string versionFailedHelp();
  static std::string versionUpToDate();
  // Help of the version line when up to date, with the check's date and time.
  static std::string versionUpToDateHelp(std::string_view dateAndTime);
  // Subject and closing note of the feedback mail.
  static std::string feedbackSubject();
  static std::string feedbackDetailsNote();
};

}  // namespace velloran
