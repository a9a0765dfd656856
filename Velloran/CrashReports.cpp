/*
 * Crash reporting follows a stored user choice. Turning it on starts the reporting client through
 * startCrashReports, which needs an endpoint in the information dictionary. The options come from
 * configureCrashReports, whose before-send hook filterEvent drops app-hang reports while an update
 * alert is modal and scrubs every other event. Scrubbing edits context entries through copies and
 * shortens paths with abbreviatingHome.
 */
#include "Velloran/CrashReports.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "Concurrency/Executor.hpp"
#include "Platform/CrashReporting/CrashReporting.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/Folders.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

namespace velloran {
namespace {

std::optional<std::string> configuredEndpoint() {
  auto text = Bundle::main().infoDictionaryString(kCrashReportEndpointKey);
  // An empty entry counts as none, so it starts nothing.
  if (text && text->empty()) return std::nullopt;
  return text;
}

// An event is an app hang when any of its exceptions has the mechanism type "AppHang"; an event
// without exceptions is not.
bool isAppHangReport(const CrashEvent& event) {
  if (!event.exceptions) return false;
  for (const auto& exception : *event.exceptions) {
    if (exception.mechanism && exception.mechanism->type == "AppHang") return true;
  }
  return false;
}

// Reads the context, edits a copy and writes it back; an event without context stays without.
template <class Edit>
void editContext(CrashEvent& event, Edit edit) {
  if (!event.context) return;
  CrashEvent::Context context = *event.context;
  edit(context);
  event.context = std::move(context);
}

void removeKeys(CrashEvent& event, const char* name, std::initializer_list<const char*> keys) {
  editContext(event, [&](CrashEvent::Context& context) {
    const auto found = context.find(name);
    // A missing entry, or one that is not a JSON object, is left untouched; erasing a key the
    // object lacks does nothing.
    if (found == context.end() || !found->second.is_object()) return;
    nlohmann::json dictionary = found->second;
    for (const char* key : keys) dictionary.erase(key);
    context[name] = std::move(dictionary);
  });
}

}  // namespace

CrashReportsClient liveCrashReportsClient() {
  return {
      .isEnabled = [] { return UserDefaults::standard()->boolForKey(kSendsCrashReportsKey); },
      .setEnabled =
          [](bool enabled) {
            // The choice is stored before the client is started or closed.
            UserDefaults::standard()->set(enabled, kSendsCrashReportsKey);
            if (enabled) {
              startCrashReports();
            } else {
              CrashReporting::close();
              // Nothing waits to be sent when reports are switched on again later.
              CrashReporting::deleteQueuedReports();
            }
          },
  };
}

void startCrashReports() {
  // A client that runs already is not started again, so enabling twice starts it once.
  if (CrashReporting::isEnabled()) return;
  const auto endpoint = configuredEndpoint();
  if (!endpoint) return;
  if (auto main = mainExecutor()) {
    CrashReporting::setMainThreadScheduler(
        [main = std::move(main)](std::function<void()> job) { main->enqueue(std::move(job)); });
  }
  CrashReporting::start(
      [&](CrashReportOptions& options) { configureCrashReports(options, *endpoint); });
}

void configureCrashReports(CrashReportOptions& options, const std::string& endpoint) {
  options.endpoint = endpoint;
  options.enableCrashHandler = true;
  options.enableAppHangTracking = true;
  options.sendDefaultPII = false;
  options.enableAutoSessionTracking = false;
  options.enableAutoPerformanceTracing = false;
  options.enableAutoBreadcrumbTracking = false;
  options.enableNetworkBreadcrumbs = false;
  options.maxBreadcrumbs = 0;
  options.enableNetworkTracking = false;
  options.enableCaptureFailedRequests = false;
  options.enableFileIOTracing = false;
  options.enableDataSwizzling = false;
  options.enableCoreDataTracing = false;
  options.enableSwizzling = false;
  options.sendClientReports = false;
  options.beforeSend = filterEvent;
}

std::optional<CrashEvent> filterEvent(CrashEvent event) {
  // A relaxed load is enough, as the flag is ordered with nothing else.
  if (isAppHangReport(event) && isUpdateAlertModal.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  // The event is scrubbed in place, then moved out as the hook's result.
  return std::move(scrubbedEvent(event));
}

CrashEvent& scrubbedEvent(CrashEvent& event) {
  event.user.reset();
  event.serverName.reset();
  event.breadcrumbs.reset();
  removeKeys(event, "app", {"device_app_hash"});
  removeKeys(event, "device", {"connection_type", "connection_effective_type"});
  editContext(event, [](CrashEvent::Context& context) { context.erase("culture"); });
  if (event.debugImages) {
    for (auto& image : *event.debugImages) image.codeFile = abbreviatingHome(image.codeFile);
  }
  // Stack traces of threads and of exceptions go into one list, so that every frame is rewritten
  // in a single pass; the pointers stay valid because nothing adds or removes threads or
  // exceptions meanwhile.
  std::vector<CrashStackTrace*> traces;
  if (event.threads) {
    for (auto& thread : *event.threads) {
      if (thread.stackTrace) traces.push_back(&*thread.stackTrace);
    }
  }
  if (event.exceptions) {
    for (auto& exception : *event.exceptions) {
      if (exception.stackTrace) traces.push_back(&*exception.stackTrace);
    }
  }
  for (CrashStackFrame& frame : stackFrames(traces))
    frame.package = abbreviatingHome(frame.package);
  return event;
}

std::vector<std::reference_wrapper<CrashStackFrame>> stackFrames(
    const std::vector<CrashStackTrace*>& traces) {
  std::vector<std::reference_wrapper<CrashStackFrame>> frames;
  for (auto* trace : traces) {
    for (auto& frame : trace->frames) frames.emplace_back(frame);
  }
  return frames;
}

std::optional<std::string> abbreviatingHome(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const std::string home = Folders::homeDirectory().path();
  // The home folder as spelled, and where it leads when it is (or lies behind) a link: paths the
  // system resolved, such as the program's own, carry the latter.
  std::error_code error;
  // The error_code form does not throw; when resolving fails, the spelled home folder is tried
  // twice.
  const std::string resolved = std::filesystem::canonical(home, error).string();
  // With home "/home/u", "/home/u/bin/app" gives "~/bin/app"; "/home/u" alone or "/home/uv/x" does
  // not match, since a "/" must follow.
  for (const auto& prefix : {home, error ? home : resolved}) {
    if (path->starts_with(prefix + "/")) return "~/" + path->substr(prefix.size() + 1);
  }
  // The desktop mounts removable media in a folder named after the user (udisks: /run/media/<user>
  // or /media/<user>), where an app may run from a stick; the name goes as the home folder's does.
  static const auto user = ProcessInfo::userName();
  if (user) {
    for (const std::string media : {"/run/media/", "/media/"}) {
      const std::string folder = media + *user + "/";
      // With user "u", "/run/media/u/STICK/app" gives "/run/media/~/STICK/app".
      if (path->starts_with(folder)) return media + "~/" + path->substr(folder.size());
    }
  }
  return path;
}

}  // namespace velloran
