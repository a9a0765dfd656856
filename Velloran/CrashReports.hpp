#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Domain/ClientRecords.hpp"
#include "Platform/CrashReporting/CrashEvent.hpp"
#include "Platform/CrashReporting/CrashReportOptions.hpp"

namespace velloran {

// Opt-in crash reports: the user's choice, the start of the reporting client with a fixed and
// minimal set of options, and the hook that every event passes before it is sent.

// The user's choice, a boolean in the standard user defaults (absent means no).
inline constexpr std::string_view kSendsCrashReportsKey = "sendsCrashReports";
// The information-dictionary entry with the address reports are sent to. A stock build carries
// none, so it never sends anything anywhere (see the README for how a build is given one).
inline constexpr std::string_view kCrashReportEndpointKey = "VelloranCrashReportEndpoint";

// Whether the update framework shows a modal alert. Written only on the main thread by the update
// driver's callback, read only by filterEvent on the reporting client's thread; nothing else is
// ordered with it, so plain relaxed loads and stores do.
inline std::atomic<bool> isUpdateAlertModal{false};

// The live crash-report client: `isEnabled` reads the stored choice, `setEnabled` (main thread)
// stores it and starts (true) or closes (false) the reporting client; closing also deletes the
// reports that wait to be sent. Holds no state of its own.
CrashReportsClient liveCrashReportsClient();

// Main thread. Starts the reporting client unless it runs already or the information dictionary
// has no endpoint text (absent, not a text or empty: nothing starts and nothing is logged). The
// client's app-hang watchdog reaches the main thread through the main executor, when one is set.
void startCrashReports();

// Fills the client's options: the endpoint, crashes and app hangs on, everything else off, and
// filterEvent as the before-send hook.
void configureCrashReports(CrashReportOptions& options, const std::string& endpoint);

// The before-send hook: drops an app-hang report raised while an update alert is modal, and
// returns every other event scrubbed.
std::optional<CrashEvent> filterEvent(CrashEvent event);

// Removes what identifies the user or the machine: the user record, the server name, the
// breadcrumbs, the app's device hash, the connection types, the culture, and the home folder and
// the user's name in the paths of images and frames (see abbreviatingHome). Edits `event` and
// returns it.
CrashEvent& scrubbedEvent(CrashEvent& event);

// All frames of the traces, trace after trace, each trace's frames in order.
std::vector<std::reference_wrapper<CrashStackFrame>> stackFrames(
    const std::vector<CrashStackTrace*>& traces);

// The path with the user's home folder replaced by "~" when it begins with the home folder
// followed by "/" (compared exactly, case-sensitive), the home folder as spelled or as resolved
// through links; with the user's name replaced by "~" when it lies in the user's folder of
// removable media ("/run/media/<user>/X" gives "/run/media/~/X", "/media/<user>/X"
// "/media/~/X"); any other path as it is.
std::optional<std::string> abbreviatingHome(const std::optional<std::string>& path);

}  // namespace velloran
