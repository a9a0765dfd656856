#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Platform/CrashReporting/CrashEvent.hpp"

namespace velloran {

// What the reporting client does, filled in by the function given to CrashReporting::start. The
// defaults are the client's own: everything it can collect is on.
//
// The client instruments nothing in the app's own code: it makes no HTTP requests for the app,
// traces no file or data access and replaces no functions. The instrumentation options below
// therefore have nothing to switch on here; they are kept so that a configuration states its
// wishes in full, and the client never collects anything for them whatever their value.
struct CrashReportOptions {
  using BeforeSend = std::function<std::optional<CrashEvent>(CrashEvent)>;

  // Where events are sent: an "https" URL, or "http" to a loopback address (127.0.0.0/8, [::1],
  // localhost) for development. The client does not start without a usable endpoint.
  std::string endpoint;
  // Fatal signals leave a report that the next start sends.
  bool enableCrashHandler = true;
  // A main thread that does not answer for appHangTimeout raises an "AppHang" event.
  bool enableAppHangTracking = true;
  std::chrono::milliseconds appHangTimeout{2000};
  // The user's login name and the sender's address ("{{auto}}") in each event's user record.
  bool sendDefaultPII = true;
  // A session record sent when the client starts.
  bool enableAutoSessionTracking = true;
  bool enableAutoPerformanceTracing = true;
  // The client's own breadcrumbs ("started", "app hang").
  bool enableAutoBreadcrumbTracking = true;
  bool enableNetworkBreadcrumbs = true;
  // The most breadcrumbs kept, the oldest dropped first; 0 keeps none at all.
  std::size_t maxBreadcrumbs = 100;
  bool enableNetworkTracking = true;
  bool enableCaptureFailedRequests = true;
  bool enableFileIOTracing = true;
  bool enableDataSwizzling = true;
  bool enableCoreDataTracing = true;
  bool enableSwizzling = true;
  // Counts of events the client dropped (by the hook, a full queue or a refused send), sent along
  // with the next event.
  bool sendClientReports = true;
  // Called for each event on the client's sending thread; the event it returns is sent, none
  // drops it.
  BeforeSend beforeSend;
};

}  // namespace velloran
