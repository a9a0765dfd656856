#include "MixerFeature/SupportViewModel.hpp"

#include <utility>

#include "Concurrency/Executor.hpp"
#include "Concurrency/TaskGroup.hpp"
#include "Domain/FatalError.hpp"
#include "Domain/UnicodeText.hpp"
#include "MixerFeature/SupportSettings.hpp"
#include "MixerFeature/ViewsStrings.hpp"

namespace velloran {
namespace {

// What URL components leave unescaped in a path, and in the name or value of a query item (the
// query's characters without "&" and "=", which separate the items). Letters and digits are kept
// too; every other byte, and every byte of a non-ASCII character, is percent-encoded.
constexpr std::string_view kPathAllowed = "!$&'()*+,-./:=@_~";
constexpr std::string_view kQueryItemAllowed = "!$'()*+,-./:;?@_~";

URL parseSetting(std::string_view address) {
  auto url = URL::parse(address);
  if (!url) fatalError("The built-in address " + std::string(address) + " is not a URL");
  return std::move(*url);
}

// Two versions are the same when they read the same.
bool sameVersion(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return textEquals(*a, *b);
}

}  // namespace

SupportViewModel::SupportViewModel(UpdaterClient updater, CrashReportsClient crashReports,
                                   AppInfo appInfo)
    : privacyPolicyURL_(parseSetting(SupportSettings::privacyPolicyAddress)),
      updater_(std::move(updater)),
      crashReports_(std::move(crashReports)),
      appInfo_(std::move(appInfo)) {
  sendsCrashReports_ = crashReports_.isEnabled();
}

Task<void> SupportViewModel::run() {
  co_await hopTo(mainExecutor());
  auto follow = [this](TaskGroup& group) -> Task<void> {
    group.addTask(mainExecutor(), watchLastCheck());
    co_await watchFoundUpdate();
  };
  co_await withDiscardingTaskGroup(follow);
}

Task<void> SupportViewModel::watchFoundUpdate() {
  auto updates = updater_.foundUpdate();
  while (auto version = co_await updates.next()) {
    observable_.assign(Field::foundUpdate, foundUpdate_, std::move(*version), sameVersion);
  }
}

Task<void> SupportViewModel::watchLastCheck() {
  co_await hopTo(mainExecutor());
  auto checks = updater_.lastCheck();
  while (auto check = co_await checks.next()) {
    observable_.assign(Field::lastCheck, lastCheck_, *check);
  }
}

void SupportViewModel::setSendsCrashReports(bool x) {
  crashReports_.setEnabled(x);
  observable_.assign(Field::sendsCrashReports, sendsCrashReports_, x);
}

URL SupportViewModel::feedbackURL() const {
  return makeFeedbackURL(appInfo_);
}

URL makeFeedbackURL(const AppInfo& appInfo) {
  const std::string subject = ViewsStrings::feedbackSubject();
  const std::string body =
      "\n\n\n--\n" + appInfo.summary() + "\n" + ViewsStrings::feedbackDetailsNote();
  std::string query = "subject=" + percentEncode(subject, kQueryItemAllowed) +
                      "&body=" + percentEncode(body, kQueryItemAllowed);
  // A "+" in a query reads as a space to many mail programs.
  std::string escaped;
  escaped.reserve(query.size());
  for (const char c : query) {
    if (c == '+') {
      escaped += "%2B";
    } else {
      escaped.push_back(c);
    }
  }
  const std::string address = percentEncode(SupportSettings::feedbackAddress, kPathAllowed);
  return parseSetting("mailto:" + address + "?" + escaped);
}

}  // namespace velloran
