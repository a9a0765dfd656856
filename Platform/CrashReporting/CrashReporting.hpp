#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "Platform/CrashReporting/CrashEvent.hpp"
#include "Platform/CrashReporting/CrashReportOptions.hpp"

namespace velloran {

// The process's crash and error reporting client.
//
//   CrashReporting::start([](CrashReportOptions& options) {
//     options.endpoint = "https://reports.example/api/events";
//     options.beforeSend = [](CrashEvent event) -> std::optional<CrashEvent> { return event; };
//   });
//
// While it runs it
// - catches fatal signals and leaves a pending report in "<caches>/<app>/CrashReports/pending"
//   (see CrashHandler.hpp), which the next start turns into an event;
// - watches the main thread (through the scheduler set with setMainThreadScheduler) and raises an
//   event with mechanism type "AppHang", with the main thread's stack when it can be had, when it
//   does not answer for the options' appHangTimeout;
// - sends every event through the before-send hook on its own thread, then as JSON to the
//   endpoint (see EventSender.hpp); bodies that could not be sent are kept in
//   "<caches>/<app>/CrashReports/outbox" and sent by the next start.
// Every event carries the app's release and the contexts "app", "device", "os" and "culture",
// the host's name as server name, and, as the options allow, the user record and breadcrumbs.
//
// `<app>` is the main bundle's identifier. Nothing is captured or sent before `start` or after
// `close`. Thread-safe; `start` and `close` are meant for the main thread.
class CrashReporting {
 public:
  using Configure = std::function<void(CrashReportOptions&)>;
  using MainThreadScheduler = std::function<void(std::function<void()>)>;

  CrashReporting() = delete;

  // Whether the client runs.
  static bool isEnabled();
  // Fills the options with `configure` (on the calling thread) and starts, unless the client runs
  // already or the endpoint is unusable (which is logged, without the endpoint itself).
  static void start(const Configure& configure);
  // Stops capture and sending at once: the fatal-signal handler and the watchdog are removed, a
  // send in progress is cut short and events not yet sent are dropped (pending reports and kept
  // bodies stay for the next start). Does nothing when the client does not run.
  static void close();

  // Deletes the reports of earlier crashes and the kept bodies that wait for a later start (after
  // `close`, when the user no longer wants reports sent).
  static void deleteQueuedReports();

  // Sends an event of the app's own.
  static void captureEvent(CrashEvent event);
  // Keeps a breadcrumb for the events that follow, within the options' maximum.
  static void addBreadcrumb(std::string category, std::string message);
  // Waits until the events captured so far are sent or kept; false when `timeout` passed first
  // or the client does not run.
  static bool flush(std::chrono::milliseconds timeout);

  // How the app-hang watchdog reaches the main thread: a function that runs a job there later
  // (never at once on the calling thread). Without one, app hangs are not watched. Taken by the
  // next start.
  static void setMainThreadScheduler(MainThreadScheduler scheduler);

  // "<caches>/<app>/CrashReports".
  static std::filesystem::path reportsFolder();
};

}  // namespace velloran
