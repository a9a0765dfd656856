/*
 * Runs one crash reporting client for the process behind a static facade. start builds a Client
 * under the lifecycle lock and publishes it through a shared pointer, which the other entry points
 * copy out under currentMutex so that close cannot destroy it mid-call. The Client gathers
 * release, context, host name and user once, then routes every event through captureEvent, which
 * fills the event's unset fields from them before handing it to the EventSender. At construction
 * it re-enqueues kept outbox bodies and earlier crash reports, then installs the crash handler and
 * the hang watchdog, which stop takes down before stopping the sender.
 */
#include "Platform/CrashReporting/CrashReporting.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/CrashReporting/AppHangWatchdog.hpp"
#include "Platform/CrashReporting/CrashHandler.hpp"
#include "Platform/CrashReporting/EventSender.hpp"
#include "Platform/CrashReporting/LoadedImages.hpp"
#include "Platform/CrashReporting/Outbox.hpp"
#include "Platform/CrashReporting/PartialFiles.hpp"
#include "Platform/CrashReporting/PendingReport.hpp"
#include "Platform/CrashReporting/ThreadSampler.hpp"
#include "Platform/Foundation/AppLogger.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/Folders.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Network/CurlTransfer.hpp"

namespace velloran {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// How often the watchdog asks the main thread, and how long it waits for its stack.
constexpr std::chrono::milliseconds kAppHangInterval{500};
constexpr std::chrono::milliseconds kStackSampleWait{250};

// Falls back to the fixed domain when the bundle has no identifier or one UserDefaults rejects, so
// the folder path and release name still get a valid component.
std::string appIdentifier() {
  auto identifier = Bundle::main().bundleIdentifier();
  if (identifier && UserDefaults::isValidDomainName(*identifier)) return *identifier;
  return std::string(UserDefaults::kFallbackDomain);
}

const Logger& reportingLog() {
  // Built on the first call; later calls return the same logger.
  static const Logger& log = makeAppLogger("CrashReporting");
  return log;
}

// Wall-clock seconds since 1970 with a fraction, the unit CrashEvent timestamps use.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string infoText(std::string_view key) {
  return Bundle::main().infoDictionaryString(key).value_or("");
}

// A missing or unreadable file yields an empty string, not an error.
std::string firstLine(const fs::path& file) {
  std::ifstream stream(file);
  std::string line;
  std::getline(stream, line);
  return line;
}

// An endpoint the client may send to: https anywhere, http only to this machine.
bool isUsableEndpoint(const std::string& endpoint) {
  CURLU* url = curl_url();
  bool usable = false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(url, CURLUPART_URL, endpoint.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view hostText = host;
    in_addr address{};
    const bool loopback =
        hostText == "localhost" || hostText == "[::1]" ||
        (::inet_pton(AF_INET, host, &address) == 1 && (ntohl(address.s_addr) >> 24) == 127);
    usable =
        std::string_view(scheme) == "https" || (std::string_view(scheme) == "http" && loopback);
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  return usable;
}

// An identifier of this app on this machine, which stays the same across launches.
std::string deviceAppHash(const std::string& identifier) {
  // A 64-bit xor-then-multiply hash over the machine id's first line, a slash and the app
  // identifier, so two apps on one machine differ while relaunches match. Without a machine-id
  // file, only "/" plus the identifier is hashed.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : firstLine("/etc/machine-id") + "/" + identifier) {
    hash = (hash ^ byte) * 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

CrashEvent::Context collectContext(const std::string& identifier) {
  utsname system{};
  ::uname(&system);
  const char* locale = std::getenv("LC_ALL");
  // The locale comes from LC_ALL, then LC_MESSAGES, then LANG, skipping any that is unset or
  // empty.
  if (locale == nullptr || *locale == '\0') locale = std::getenv("LC_MESSAGES");
  if (locale == nullptr || *locale == '\0') locale = std::getenv("LANG");
  std::string timezone = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
  // Without TZ, the zone is whatever follows "zoneinfo/" in the /etc/localtime link target:
  // "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris". When the file is not a link, the zone
  // stays empty.
  if (timezone.empty()) {
    std::error_code error;
    const auto zone = fs::read_symlink("/etc/localtime", error).string();
    if (const auto at = zone.find("zoneinfo/"); at != std::string::npos)
      timezone = zone.substr(at + 9);
  }
  // sysconf gives -1 on failure, so memory_size is 0 unless both values are positive.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return {
      {"app",
       {{"app_identifier", identifier},
        {"app_name", infoText("CFBundleName")},
        {"app_version", infoText("CFBundleShortVersionString")},
        {"app_build", infoText("CFBundleVersion")},
        {"device_app_hash", deviceAppHash(identifier)}}},
      {"device",
       {{"arch", system.machine},
        {"model", firstLine("/sys/devices/virtual/dmi/id/product_name")},
        {"memory_size", pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                        static_cast<std::uint64_t>(pageSize)
                                                  : 0},
        {"processor_count", ::sysconf(_SC_NPROCESSORS_ONLN)}}},
      {"os", {{"name", system.sysname}, {"kernel_version", system.release}}},
      {"culture", {{"locale", locale != nullptr ? locale : ""}, {"timezone", timezone}}},
  };
}

// Errors from creating the folder and from chmod are ignored; the result depends only on whether a
// directory exists afterwards.
bool makePrivateFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  ::chmod(folder.c_str(), 0700);
  return fs::is_directory(folder, error);
}

class Client {
 public:
  Client(CrashReportOptions options, CrashReporting::MainThreadScheduler scheduler)
      : options_(std::move(options)) {
    const std::string identifier = appIdentifier();
    // For example "<identifier>@1.2+45" for version 1.2 and build 45.
    release_ = identifier + "@" + infoText("CFBundleShortVersionString") + "+" +
               infoText("CFBundleVersion");
    context_ = collectContext(identifier);
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminator even when the name is cut
    // short.
    if (::gethostname(host, sizeof host - 1) == 0) serverName_ = host;
    if (options_.sendDefaultPII)
      user_ = CrashUser{.username = ProcessInfo::userName(), .ipAddress = "{{auto}}"};

    const fs::path folder = CrashReporting::reportsFolder();
    const fs::path pending = folder / "pending";
    // Both folders must exist before pending reports are read or the handler is pointed at
    // pending; the sender is created either way.
    const bool foldersReady = makePrivateFolder(pending) && makePrivateFolder(folder / "outbox");
    Outbox outbox(folder / "outbox");
    // What writers that were killed left, in the outbox and from crash handlers that did not
    // finish; not what writers at work in other processes have yet to rename.
    removeStalePartialFiles(outbox.folder());
    removeStalePartialFiles(pending);
    // Listed before the sender takes the outbox, so only bodies that were already on disk are
    // re-enqueued here.
    const auto kept = outbox.files();
    sender_ = std::make_unique<EventSender>(options_.endpoint, options_.beforeSend,
                                            std::move(outbox), options_.sendClientReports);
    for (const auto& file : kept) sender_->enqueueKeptBody(file);
    // Reports of earlier crashes, before the handler can add one of this run.
    if (foldersReady) sendPendingReports(pending);
    if (options_.enableAutoSessionTracking) {
      sender_->enqueueBody(json{{"session",
                                 {{"sid", makeCrashEventID()},
                                  {"started", now()},
                                  {"status", "ok"},
                                  {"release", release_}}}}
                               .dump());
    }
    if (options_.enableAutoBreadcrumbTracking)
      addBreadcrumb("app.lifecycle", "Crash reporting started");
    if (options_.enableCrashHandler && foldersReady) {
      crashHandlerInstalled_ = CrashHandler::install(pending, loadedImages());
    }
    // Hang tracking also needs a scheduler set through setMainThreadScheduler before start;
    // without one it stays off.
    if (options_.enableAppHangTracking && scheduler) {
      ThreadSampler::install();
      watchdog_ = std::make_unique<AppHangWatchdog>(
          std::move(scheduler), options_.appHangTimeout, kAppHangInterval,
          [this](pid_t mainThread) { raiseAppHang(mainThread); });
    }
  }

  // Everything stops here rather than in a destructor: other threads may still hold the client.
  void stop() {
    if (crashHandlerInstalled_) CrashHandler::uninstall();
    if (watchdog_) {
      watchdog_.reset();
      ThreadSampler::uninstall();
    }
    sender_->stop();
  }

  void captureEvent(CrashEvent event, std::optional<fs::path> source = std::nullopt,
                    bool withBreadcrumbs = true) {
    if (event.eventID.empty()) event.eventID = makeCrashEventID();
    if (event.timestamp == 0) event.timestamp = now();
    if (!event.release) event.release = release_;
    // std::map::insert skips keys that are already present. An event with its own "app" entry
    // keeps it and still gains "device", "os" and "culture".
    auto context = event.context.value_or(CrashEvent::Context{});
    context.insert(context_.begin(), context_.end());  // the event's own entries win
    event.context = std::move(context);
    if (!event.serverName && !serverName_.empty()) event.serverName = serverName_;
    if (!event.user && user_) event.user = user_;
    // The copy is made under the lock so that addBreadcrumb on another thread cannot change the
    // deque mid-copy. An event that already carries breadcrumbs, even an empty list, keeps them.
    if (withBreadcrumbs && options_.maxBreadcrumbs > 0 && !event.breadcrumbs) {
      const std::lock_guard lock(breadcrumbsMutex_);
      event.breadcrumbs = std::vector<CrashBreadcrumb>(breadcrumbs_.begin(), breadcrumbs_.end());
    }
    sender_->enqueueEvent(std::move(event), std::move(source));
  }

  void addBreadcrumb(std::string category, std::string message) {
    if (options_.maxBreadcrumbs == 0) return;
    const std::lock_guard lock(breadcrumbsMutex_);
    // Trimmed from the front after each push: with a limit of 100, the 101st crumb drops the
    // oldest.
    breadcrumbs_.push_back(
        {.timestamp = now(), .category = std::move(category), .message = std::move(message)});
    while (breadcrumbs_.size() > options_.maxBreadcrumbs) breadcrumbs_.pop_front();
  }

  bool flush(std::chrono::milliseconds timeout) { return sender_->flush(timeout); }

 private:
  void sendPendingReports(const fs::path& pending) {
    std::vector<fs::path> reports;
    std::error_code error;
    // An iteration error ends the scan, but the reports gathered so far are still sent.
    for (fs::directory_iterator entry(pending, error), end; !error && entry != end;
         entry.increment(error)) {
      const auto& path = entry->path();
      if (path.extension() == ".crash") reports.push_back(path);
    }
    // Names begin with the crash time in milliseconds, so sorting the text sends older crashes
    // first as long as those counts have the same number of digits.
    std::sort(reports.begin(), reports.end());
    for (const auto& report : reports) {
      if (auto event = readPendingReport(report)) {
        // The breadcrumbs of this run say nothing about the earlier one.
        captureEvent(std::move(*event), report, false);
      } else {
        // An unreadable report is deleted so that it is not retried on every start.
        fs::remove(report, error);
      }
    }
  }

  void raiseAppHang(pid_t mainThread) {
    const auto images = loadedImages();
    std::optional<CrashStackTrace> trace;
    // A thread id of zero skips sampling, and the thread entry then has no stack trace.
    if (mainThread != 0) {
      if (auto addresses = ThreadSampler::sample(mainThread, kStackSampleWait)) {
        trace = stackTraceOf(*addresses, images);
      }
    }
    // With the default 2000 ms timeout, the value reads "...at least 2000 ms.".
    const auto milliseconds = options_.appHangTimeout.count();
    CrashEvent event;
    event.level = "error";
    // The exception carries no trace; the sampled stack goes on the thread entry whose id matches
    // threadID.
    event.exceptions = std::vector<CrashException>{{
        .type = "App Hanging",
        .value =
            "The main thread did not answer for at least " + std::to_string(milliseconds) + " ms.",
        .threadID = static_cast<std::uint64_t>(mainThread),
        .mechanism = CrashMechanism{.type = "AppHang", .handled = true, .data = json::object()},
        .stackTrace = std::nullopt,
    }};
    event.threads = std::vector<CrashThread>{{.id = static_cast<std::uint64_t>(mainThread),
                                              .name = "main",
                                              .crashed = false,
                                              .main = true,
                                              .stackTrace = std::move(trace)}};
    event.debugImages = debugImagesOf(images);
    captureEvent(std::move(event));
  }

  // Set at construction and never changed, so reading it needs no lock.
  const CrashReportOptions options_;
  std::string release_;
  CrashEvent::Context context_;
  std::string serverName_;
  std::optional<CrashUser> user_;
  std::mutex breadcrumbsMutex_;
  std::deque<CrashBreadcrumb> breadcrumbs_;
  std::unique_ptr<EventSender> sender_;
  std::unique_ptr<AppHangWatchdog> watchdog_;
  // Set only when install succeeded, so stop uninstalls only a handler this client put in.
  bool crashHandlerInstalled_ = false;
};

// Start and close, one at a time.
std::mutex lifecycle;
// The running client; guarded by `current`'s mutex, used outside it through a copy.
std::mutex currentMutex;
std::shared_ptr<Client> current;
std::mutex schedulerMutex;
// Read only by start, so a scheduler set later reaches only the next client.
CrashReporting::MainThreadScheduler mainThreadScheduler;

std::shared_ptr<Client> runningClient() {
  const std::lock_guard lock(currentMutex);
  // Returns a copy, which keeps the client alive after the lock is released.
  return current;
}

}  // namespace

bool CrashReporting::isEnabled() {
  return runningClient() != nullptr;
}

void CrashReporting::start(const Configure& configure) {
  const std::lock_guard lock(lifecycle);
  // A second start while a client runs returns without calling configure.
  if (runningClient()) return;
  CrashReportOptions options;
  // configure runs before any check, so it runs even when the library or the endpoint is refused.
  if (configure) configure(options);
  if (!CurlTransfer::initializeLibrary()) return;
  if (!isUsableEndpoint(options.endpoint)) {
    reportingLog().error("Crash reports stay off: the endpoint is not an https address");
    return;
  }
  MainThreadScheduler scheduler;
  {
    const std::lock_guard schedulerLock(schedulerMutex);
    scheduler = mainThreadScheduler;
  }
  // The client is fully built, handler and watchdog included, before it is published. Until then
  // captureEvent and addBreadcrumb find no client and do nothing.
  auto client = std::make_shared<Client>(std::move(options), std::move(scheduler));
  const std::lock_guard currentLock(currentMutex);
  current = std::move(client);
}

void CrashReporting::close() {
  const std::lock_guard lock(lifecycle);
  std::shared_ptr<Client> client;
  {
    const std::lock_guard currentLock(currentMutex);
    // The client is taken out under the lock and stopped outside it, so callers copying it are not
    // held while it shuts down. The object lives until the last copy is dropped.
    client = std::move(current);
    current.reset();
  }
  if (client) client->stop();
}

void CrashReporting::deleteQueuedReports() {
  const std::lock_guard lock(lifecycle);
  const fs::path folder = reportsFolder();
  // Holds the lifecycle lock, so no start or close runs while the queued files of both kinds and
  // the stale partial files are removed.
  for (const auto& [name, extension] : {std::pair{"pending", ".crash"}, {"outbox", ".json"}}) {
    std::error_code error;
    for (fs::directory_iterator entry(folder / name, error), end; !error && entry != end;
         entry.increment(error)) {
      std::error_code ignored;
      if (entry->path().extension() == extension) fs::remove(entry->path(), ignored);
    }
    removeStalePartialFiles(folder / name);
  }
}

void CrashReporting::captureEvent(CrashEvent event) {
  if (auto client = runningClient()) client->captureEvent(std::move(event));
}

void CrashReporting::addBreadcrumb(std::string category, std::string message) {
  if (auto client = runningClient()) client->addBreadcrumb(std::move(category), std::move(message));
}

bool CrashReporting::flush(std::chrono::milliseconds timeout) {
  auto client = runningClient();
  // False when no client is running.
  return client && client->flush(timeout);
}

void CrashReporting::setMainThreadScheduler(MainThreadScheduler scheduler) {
  const std::lock_guard lock(schedulerMutex);
  mainThreadScheduler = std::move(scheduler);
}

fs::path CrashReporting::reportsFolder() {
  // The same path the client computes at start, so the two agree only while the bundle identifier
  // does not change.
  return fs::path(Folders::cachesDirectory().path()) / appIdentifier() / "CrashReports";
}

}  // namespace velloran
