/*
 * Looks up the window's texts in the "Views" string table. Four localizedResource overloads do the
 * lookup, with or without one argument, in the module's bundle or another. Each ViewsStrings
 * accessor passes its own key to one of them. The bundle-free overloads fetch moduleBundle() on
 * every call, so nothing here is cached.
 */
#include "MixerFeature/ViewsStrings.hpp"

#include "MixerFeature/ModuleBundle.hpp"
#include "Platform/Foundation/LocalizedString.hpp"

namespace velloran {
namespace {

// The table name shared by every lookup in this file.
constexpr std::string_view kTable = "Views";

}  // namespace

std::string localizedResource(std::string_view key, const Bundle& bundle) {
  // The key doubles as the fallback, so a missing entry shows the key itself, e.g. "mixerQuit".
  return localizedString(key, kTable, bundle, key);
}

// Fetches the format first, then fills its placeholder. With no entry, the "%@" default makes the
// result the argument alone, e.g. just the version text for "updateTitle".
std::string localizedResource(std::string_view key, std::string_view argument,
                              const Bundle& bundle) {
  // The default is a format too, so that an argument is shown as it stands, "%" and all.
  return formatWithArgument(localizedString(key, kTable, bundle, "%@"), argument);
}

// Forwards with moduleBundle(), which is looked up at each call.
std::string localizedResource(std::string_view key) {
  return localizedResource(key, moduleBundle());
}

std::string localizedResource(std::string_view key, std::string_view argument) {
  return localizedResource(key, argument, moduleBundle());
}

std::string ViewsStrings::mixerEmptyTitle() {
  return localizedResource("mixerEmptyTitle");
}

std::string ViewsStrings::mixerQuit() {
  return localizedResource("mixerQuit");
}

std::string ViewsStrings::sourceRowPlaying() {
  return localizedResource("sourceRowPlaying");
}

// The row's name fills the entry's placeholder. With no entry, the text is the name alone.
std::string ViewsStrings::sourceRowMute(std::string_view name) {
  return localizedResource("sourceRowMute", name);
}

std::string ViewsStrings::sourceRowUnmute(std::string_view name) {
  return localizedResource("sourceRowUnmute", name);
}

// Takes the level already formatted as text, so the caller decides how the number looks.
std::string ViewsStrings::sourceRowMuted(std::string_view percent) {
  return localizedResource("sourceRowMuted", percent);
}

std::string ViewsStrings::tabRowUntitled() {
  return localizedResource("tabRowUntitled");
}

std::string ViewsStrings::extensionInvitation() {
  return localizedResource("extensionInvitation");
}

std::string ViewsStrings::extensionInvitationHelp() {
  return localizedResource("extensionInvitationHelp");
}

// The browser's name fills the placeholder, or stands alone when the entry is missing.
std::string ViewsStrings::extensionInvitationAccessibility(std::string_view browser) {
  return localizedResource("extensionInvitationAccessibility", browser);
}

std::string ViewsStrings::permissionTitle() {
  return localizedResource("permissionTitle");
}

std::string ViewsStrings::permissionMessage() {
  return localizedResource("permissionMessage");
}

std::string ViewsStrings::permissionOpenSettings() {
  return localizedResource("permissionOpenSettings");
}

// With no entry, the banner's label is the bare version string.
std::string ViewsStrings::updateTitle(std::string_view version) {
  return localizedResource("updateTitle", version);
}

std::string ViewsStrings::updateShow() {
  return localizedResource("updateShow");
}

std::string ViewsStrings::welcomeTitle() {
  return localizedResource("welcomeTitle");
}

std::string ViewsStrings::welcomeMessage() {
  return localizedResource("welcomeMessage");
}

std::string ViewsStrings::welcomeTabs() {
  return localizedResource("welcomeTabs");
}

std::string ViewsStrings::welcomeCrashReportsNote() {
  return localizedResource("welcomeCrashReportsNote");
}

std::string ViewsStrings::welcomeDismiss() {
  return localizedResource("welcomeDismiss");
}

std::string ViewsStrings::crashReportsToggle() {
  return localizedResource("crashReportsToggle");
}

std::string ViewsStrings::privacyPolicy() {
  return localizedResource("privacyPolicy");
}

std::string ViewsStrings::footerOpenAtLogin() {
  return localizedResource("footerOpenAtLogin");
}

std::string ViewsStrings::footerMore() {
  return localizedResource("footerMore");
}

std::string ViewsStrings::footerCheckForUpdates() {
  return localizedResource("footerCheckForUpdates");
}

std::string ViewsStrings::footerSendFeedback() {
  return localizedResource("footerSendFeedback");
}

std::string ViewsStrings::versionCheck() {
  return localizedResource("versionCheck");
}

std::string ViewsStrings::versionChecking() {
  return localizedResource("versionChecking");
}

std::string ViewsStrings::versionFailed() {
  return localizedResource("versionFailed");
}

std::string ViewsStrings::versionFailedHelp() {
  return localizedResource("versionFailedHelp");
}

std::string ViewsStrings::versionUpToDate() {
  return localizedResource("versionUpToDate");
}

// The date and time arrive already formatted; this only slots them into the entry.
std::string ViewsStrings::versionUpToDateHelp(std::string_view dateAndTime) {
  return localizedResource("versionUpToDateHelp", dateAndTime);
}

std::string ViewsStrings::feedbackSubject() {
  return localizedResource("feedbackSubject");
}

// Like the other accessors without an argument, returns the key "feedbackDetailsNote" itself when
// the table lacks it.
std::string ViewsStrings::feedbackDetailsNote() {
  return localizedResource("feedbackDetailsNote");
}

}  // namespace velloran
