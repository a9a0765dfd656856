#include "Platform/UpdateFramework/StandardUpdaterController.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Dispatch/AlternateSignalStack.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/UpdateFramework/UpdateFeed.hpp"

namespace velloran {

namespace {

// An empty text counts as none.
std::optional<std::string> textFor(const PlistValue::Dictionary& info, std::string_view key) {
  auto text = infoDictionaryString(info, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

UpdateError noUpdateError(NoUpdateFoundReason reason) {
  return UpdateError::make(
      UpdateError::noUpdateFound, "No update was found.",
      {{std::string(UpdateError::noUpdateFoundReasonKey), static_cast<std::int64_t>(reason)}});
}

// The controller's worker threads. A worker asked to stop may take a while to notice (a signature
// being checked, a local file being read), so the main thread never waits for one that still
// works: the next worker starts beside it, and it is joined once it has ended. The controller's end
// waits a bounded time for its workers and leaves those that still run to finish on their own.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { stopAll(std::chrono::milliseconds(0)); }

  // Runs `job` on a thread of its own; the returned source asks it to stop.
  std::stop_source start(std::function<void(std::stop_token)> job) {
    std::erase_if(workers_, [](const Worker& worker) { return worker.ended->load(); });
    Worker worker{std::jthread(), std::make_shared<std::atomic<bool>>(false)};
    worker.thread = std::jthread([ended = worker.ended, shared = shared_,
                                  job = std::move(job)](std::stop_token stop) mutable {
      AlternateSignalStack::forThisThread();
      job(std::move(stop));
      job = nullptr;
      const std::lock_guard lock(shared->mutex);
      ended->store(true);
      shared->changed.notify_all();
    });
    auto source = worker.thread.get_stop_source();
    workers_.push_back(std::move(worker));
    return source;
  }

  // Asks every worker to stop and waits until they have all ended, or for `patience` at most;
  // those still running then go on by themselves.
  void stopAll(std::chrono::milliseconds patience) {
    for (auto& worker : workers_) worker.thread.request_stop();
    {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait_for(lock, patience, [&] {
        return std::ranges::all_of(workers_,
                                   [](const Worker& worker) { return worker.ended->load(); });
      });
    }
    for (auto& worker : workers_) {
      if (!worker.ended->load()) worker.thread.detach();
    }
    workers_.clear();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
  };
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Shared with the threads, which may outlive this object.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<Worker> workers_;
};

}  // namespace

UpdaterSettings UpdaterSettings::read(const PlistValue::Dictionary& info) {
  UpdaterSettings settings;
  settings.feedURL = textFor(info, feedURLKey);
  if (const auto key = textFor(info, publicKeyKey)) {
    const auto bytes = decodeBase64(*key);
    PublicKey publicKey;
    if (bytes && bytes->size() == publicKey.bytes.size()) {
      std::copy(bytes->begin(), bytes->end(), publicKey.bytes.begin());
      settings.publicKey = publicKey;
    }
  }
  if (const auto found = info.find(checkIntervalKey); found != info.end()) {
    std::optional<double> seconds;
    if (const auto* integer = found->second.asInteger()) seconds = static_cast<double>(*integer);
    if (const auto* real = found->second.asReal()) seconds = *real;
    if (seconds && *seconds == *seconds) {
      const double clamped =
          std::clamp(*seconds, static_cast<double>(minimumInterval.count()), 365.0 * 86400);
      settings.checkInterval = std::chrono::seconds(static_cast<std::int64_t>(clamped));
    }
  }
  return settings;
}

struct StandardUpdaterController::Core : std::enable_shared_from_this<Core> {
  enum class Phase {
    idle,
    // The feed is being fetched.
    checking,
    // A scheduled check found an update that the app reminds the user of.
    awaitingUser,
    showingUpdate,
    showingAlert,
    installing,
    // The new version has been put in place and started; it has not yet said that it runs.
    relaunching,
  };

  Core(UpdaterDelegate& updaterDelegateIn, UserDriverDelegate& userDriverIn, UpdaterHost hostIn)
      : updaterDelegate(updaterDelegateIn),
        userDriver(userDriverIn),
        host(std::move(hostIn)),
        settings(UpdaterSettings::read(host.infoDictionary)) {}

  UpdaterDelegate& updaterDelegate;
  UserDriverDelegate& userDriver;
  UpdaterHost host;
  UpdaterSettings settings;

  bool started = false;
  std::optional<UpdaterRunLoop::TimerID> timer;
  std::optional<std::chrono::nanoseconds> due;
  std::uint64_t timerGeneration = 0;

  Phase phase = Phase::idle;
  UpdateCheckKind kind = UpdateCheckKind::updates;
  // The user asked to see this session's result.
  bool userRequested = false;
  // The session showed a window or left an update to the app's reminders.
  bool presented = false;
  std::optional<UpdateItem> pending;
  // Counts installs, so that what an earlier one reports late is known as such.
  std::uint64_t installNumber = 0;
  // The checks, the installs and the removal of what interrupted installs left.
  WorkerThreads workers;
  // Stops the current check or install.
  std::stop_source worker{std::nostopstate};
  // Starts the new version and waits for it to say that it runs. Ended with the controller, which
  // puts the previous version back.
  std::jthread relauncher;

  std::string runningBuild() const {
    return textFor(host.infoDictionary, "CFBundleVersion").value_or("");
  }
  std::string runningVersion() const {
    if (auto version = textFor(host.infoDictionary, "CFBundleShortVersionString")) return *version;
    return runningBuild();
  }
  std::string appName() const {
    if (auto name = textFor(host.infoDictionary, "CFBundleName")) return *name;
    return host.bundlePath.stem().string();
  }

  // Runs `job` on the main thread unless the controller has ended by then.
  template <class F>
  static void onMain(const std::function<void(std::function<void()>)>& post,
                     const std::weak_ptr<Core>& weak, F job) {
    post([weak, job = std::move(job)]() mutable {
      if (auto self = weak.lock()) job(*self);
    });
  }
  void start() {
    if (started) return;
    started = true;
    workers.start([bundle = host.bundlePath](std::stop_token) {
      UpdateInstaller::removeStaleWorkFolders(bundle);
    });
    scheduleNext();
  }

  void cancelTimer() {
    if (timer) host.runLoop.cancel(*timer);
    timer.reset();
    due.reset();
    ++timerGeneration;
  }

  // The next scheduled check is one interval after the last recorded check; at once when there
  // is none.
  void scheduleNext() {
    if (!started) return;
    cancelTimer();
    std::chrono::nanoseconds delay{0};
    if (const auto last = host.defaults->objectForKey(lastCheckTimeKey); last && last->asDate()) {
      const double elapsed = host.now().timeIntervalSinceReferenceDate -
                             last->asDate()->timeIntervalSinceReferenceDate;
      const double interval = static_cast<double>(settings.checkInterval.count());
      // A record from the future (a clock set back) waits one interval, not longer.
      const double wait = std::clamp(interval - elapsed, 0.0, interval);
      delay =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
    }
    due = host.runLoop.now() + delay;
    const std::uint64_t generation = timerGeneration;
    timer = host.runLoop.schedule(
        *due, [post = host.runLoop.post, weak = weak_from_this(), generation] {
          onMain(post, weak, [generation](Core& self) { self.scheduledCheckDue(generation); });
        });
  }

  void scheduledCheckDue(std::uint64_t generation) {
    if (generation != timerGeneration) return;
    timer.reset();
    due.reset();
    // A session in progress reschedules when it ends.
    if (phase != Phase::idle) return;
    beginCheck(UpdateCheckKind::updatesInBackground, false);
  }

  void beginCheck(UpdateCheckKind checkKind, bool byUser) {
    cancelTimer();
    phase = Phase::checking;
    kind = checkKind;
    userRequested = byUser;
    presented = false;
    const auto url = settings.feedURL;
    const bool hasBuild = !runningBuild().empty();
    const FetchLimits limits = host.limits;
    worker.request_stop();
    worker = workers.start([post = host.runLoop.post, weak = weak_from_this(), url, hasBuild,
                            limits](std::stop_token stop) {
      std::variant<std::vector<UpdateItem>, UpdateError> result;
      if (!url) {
        result = UpdateError::make(UpdateError::configuration,
                                   "The app names no update feed, so it can't look for updates.");
      } else if (!hasBuild) {
        result = UpdateError::make(UpdateError::configuration,
                                   "The app has no build number to compare with the feed.");
      } else {
        auto fetched = Fetch::bytes(*url, UpdateFeed::maxSize, limits, stop);
        if (auto* failure = std::get_if<Fetch::Failure>(&fetched)) {
          result = UpdateError::make(UpdateError::feedDownload,
                                     "The update feed could not be loaded: " + failure->reason);
        } else {
          const auto& bytes = std::get<std::vector<std::uint8_t>>(fetched);
          result = UpdateFeed::parse(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), *url);
        }
      }
      if (stop.stop_requested()) return;
      onMain(post, weak, [result = std::move(result)](Core& self) { self.checkFinished(result); });
    });
  }

  bool presentsResult() const { return kind == UpdateCheckKind::updates || userRequested; }

  void checkFinished(const std::variant<std::vector<UpdateItem>, UpdateError>& result) {
    host.defaults->set(host.now(), lastCheckTimeKey);
    if (const auto* error = std::get_if<UpdateError>(&result)) {
      if (!presentsResult()) {
        finishQuietly();
        updaterDelegate.finishedUpdateCycle(kind, *error);
        return;
      }
      updaterDelegate.finishedUpdateCycle(kind, *error);
      showAlert("Update Error!", *error, [](Core& self) { self.endSession(); });
      return;
    }
    const auto skipped = host.defaults->stringForKey(skippedVersionKey);
    const auto choice =
        UpdateChoice::choose(std::get<std::vector<UpdateItem>>(result), runningBuild(),
                             host.systemVersion, skipped, !presentsResult());
    if (choice.item) {
      const UpdateItem item = *choice.item;
      if (presentsResult()) {
        updaterDelegate.foundValidUpdate(item);
        updaterDelegate.finishedUpdateCycle(kind, std::nullopt);
        presentUpdate(item, true);
      } else if (kind == UpdateCheckKind::updatesInBackground) {
        updaterDelegate.foundValidUpdate(item);
        if (userDriver.allowsGentleReminders() && !userDriver.shouldShowScheduledUpdate()) {
          phase = Phase::awaitingUser;
          pending = item;
          presented = true;
          userDriver.willShowUpdate(false, item);
          updaterDelegate.finishedUpdateCycle(kind, std::nullopt);
        } else {
          updaterDelegate.finishedUpdateCycle(kind, std::nullopt);
          presentUpdate(item, false);
        }
      } else {
        const auto finishedKind = kind;
        finishQuietly();
        updaterDelegate.foundValidUpdate(item);
        updaterDelegate.finishedUpdateCycle(finishedKind, std::nullopt);
      }
      return;
    }
    const UpdateError error = noUpdateError(choice.reason);
    if (!presentsResult()) {
      const auto finishedKind = kind;
      finishQuietly();
      updaterDelegate.foundNoUpdate(error);
      updaterDelegate.finishedUpdateCycle(finishedKind, error);
      return;
    }
    updaterDelegate.foundNoUpdate(error);
    updaterDelegate.finishedUpdateCycle(kind, error);
    phase = Phase::showingAlert;
    presented = true;
    userDriver.modalAlertWillShow();
    host.userInterface->showUpToDate(
        appName(), runningVersion(), choice.reason,
        choice.latest ? std::optional(choice.latest->displayVersion) : std::nullopt,
        [post = host.runLoop.post, weak = weak_from_this()] {
          onMain(post, weak, [](Core& self) {
            self.userDriver.modalAlertDidShow();
            self.endSession();
          });
        });
  }

  // Ends a session that showed nothing: it is over before its delegates hear its result.
  void finishQuietly() {
    phase = Phase::idle;
    pending.reset();
    userRequested = false;
    presented = false;
    scheduleNext();
  }

  void presentUpdate(const UpdateItem& item, bool byUser) {
    phase = Phase::showingUpdate;
    pending = item;
    presented = true;
    userDriver.willShowUpdate(true, item);
    if (byUser) userDriver.userAttentionReceived();
    host.userInterface->showUpdateFound(
        appName(), runningVersion(), item,
        [post = host.runLoop.post, weak = weak_from_this()](UpdateUserInterface::Choice choice) {
          onMain(post, weak, [choice](Core& self) { self.chosen(choice); });
        });
  }

  void chosen(UpdateUserInterface::Choice choice) {
    if (phase != Phase::showingUpdate || !pending) return;
    switch (choice) {
      case UpdateUserInterface::Choice::install:
        install(*pending);
        return;
      case UpdateUserInterface::Choice::skip:
        host.defaults->set(pending->version, skippedVersionKey);
        endSession();
        return;
      case UpdateUserInterface::Choice::remindLater:
        endSession();
        return;
    }
  }

  void install(const UpdateItem& item) {
    phase = Phase::installing;
    if (!settings.publicKey || !host.signature) {
      showAlert("The update can't be installed",
                UpdateError::make(UpdateError::configuration,
                                  settings.publicKey
                                      ? "This copy of the app is not signed, so no update can be "
                                        "checked against it."
                                      : "The app names no valid update key, so no update can be "
                                        "checked."),
                [](Core& self) { self.endSession(); });
      return;
    }
    const std::uint64_t number = ++installNumber;
    host.userInterface->showInstallProgress(
        appName(), item, [post = host.runLoop.post, weak = weak_from_this(), number] {
          onMain(post, weak, [number](Core& self) { self.cancelInstall(number); });
        });
    UpdateInstallRequest request{
        item, host.bundlePath, *settings.publicKey, *host.signature, runningBuild(), host.limits};
    request.progress =
        [post = host.runLoop.post, weak = weak_from_this(), number, total = item.enclosure.length,
         shown = std::chrono::steady_clock::time_point()](std::uint64_t received) mutable {
          // A few times a second is all a progress bar needs.
          const auto now = std::chrono::steady_clock::now();
          if (received != total && now - shown < std::chrono::milliseconds(100)) return;
          shown = now;
          onMain(post, weak, [number, received, total](Core& self) {
            if (self.installing(number)) {
              self.host.userInterface->updateInstallProgress(received, total);
            }
          });
        };
    worker.request_stop();
    worker = workers.start([post = host.runLoop.post, weak = weak_from_this(), number,
                            request = std::move(request)](std::stop_token stop) {
      auto result = std::make_shared<std::variant<InstalledUpdate, UpdateError>>(
          UpdateInstaller::install(request, stop));
      // A cancelled install that got as far as the swap puts the previous app back as its result
      // goes away.
      if (stop.stop_requested()) return;
      onMain(post, weak, [number, result](Core& self) {
        if (self.installing(number)) self.installFinished(*result);
      });
    });
  }

  bool installing(std::uint64_t number) const {
    return phase == Phase::installing && number == installNumber;
  }

  void cancelInstall(std::uint64_t number) {
    if (!installing(number)) return;
    worker.request_stop();
    endSession();
  }

  void installFinished(std::variant<InstalledUpdate, UpdateError>& result) {
    host.userInterface->closeInstallProgress();
    if (const auto* error = std::get_if<UpdateError>(&result)) {
      showAlert("The update can't be installed", *error, [](Core& self) { self.endSession(); });
      return;
    }
    // The previous version is kept until the new one has said that it runs, which is waited for
    // off the main thread. The relauncher of an earlier install, which this one replaces, has
    // reported its end already.
    phase = Phase::relaunching;
    relauncher = std::jthread(
        [post = host.runLoop.post, weak = weak_from_this(), launch = host.launch,
         update = std::move(std::get<InstalledUpdate>(result))](std::stop_token stop) mutable {
          AlternateSignalStack::forThisThread();
          const auto failure = launch(update.executable(), stop);
          std::optional<UpdateError> notReverted;
          if (failure) {
            notReverted = update.revert();
          } else {
            update.keep();
          }
          onMain(post, weak, [failure, notReverted](Core& self) {
            self.relaunchFinished(failure, notReverted);
          });
        });
  }

  void relaunchFinished(const std::optional<std::string>& failure,
                        const std::optional<UpdateError>& notReverted) {
    if (phase != Phase::relaunching) return;
    if (!failure) {
      endSession();
      host.quit();
      return;
    }
    showAlert("The update can't be installed",
              notReverted ? *notReverted
                          : UpdateError::make(UpdateError::installation,
                                              "The new version could not be started (" + *failure +
                                                  "), so the previous version was put back."),
              [](Core& self) { self.endSession(); });
  }

  void showAlert(const std::string& title, const UpdateError& error,
                 std::function<void(Core&)> then) {
    phase = Phase::showingAlert;
    presented = true;
    userDriver.modalAlertWillShow();
    host.userInterface->showError(title, error,
                                  [post = host.runLoop.post, weak = weak_from_this(), then] {
                                    onMain(post, weak, [then](Core& self) {
                                      self.userDriver.modalAlertDidShow();
                                      then(self);
                                    });
                                  });
  }

  void endSession() {
    const bool wasPresented = presented;
    phase = Phase::idle;
    pending.reset();
    userRequested = false;
    presented = false;
    if (wasPresented) userDriver.sessionWillFinish();
    scheduleNext();
  }

  void checkForUpdates() {
    switch (phase) {
      case Phase::idle:
        beginCheck(UpdateCheckKind::updates, true);
        return;
      case Phase::checking:
        // The running check shows its result when it ends.
        userRequested = true;
        return;
      case Phase::awaitingUser:
        presentUpdate(*pending, true);
        return;
      case Phase::showingUpdate:
      case Phase::showingAlert:
      case Phase::installing:
      case Phase::relaunching:
        host.userInterface->bringForward();
        return;
    }
  }

  void shutdown() {
    cancelTimer();
    workers.stopAll(quitPatience);
  }

  // How long the controller's end waits for its workers: long enough for a download, an unpack or
  // a check of the archive's signature to notice the stop and clean up after itself.
  static constexpr std::chrono::seconds quitPatience{2};
};

StandardUpdaterController::StandardUpdaterController(bool startingUpdater,
                                                     UpdaterDelegate& updaterDelegate,
                                                     UserDriverDelegate& userDriverDelegate,
                                                     UpdaterHost host)
    : core_(std::make_shared<Core>(updaterDelegate, userDriverDelegate, std::move(host))) {
  if (startingUpdater) core_->start();
}

StandardUpdaterController::~StandardUpdaterController() {
  core_->shutdown();
}

void StandardUpdaterController::startUpdater() {
  core_->start();
}

void StandardUpdaterController::checkForUpdates() {
  core_->checkForUpdates();
}

bool StandardUpdaterController::sessionInProgress() const {
  return core_->phase != Core::Phase::idle;
}

void StandardUpdaterController::checkForUpdateInformation() {
  if (core_->phase != Core::Phase::idle) return;
  core_->beginCheck(UpdateCheckKind::updateInformation, false);
}

std::optional<std::chrono::nanoseconds> StandardUpdaterController::nextScheduledCheck() const {
  return core_->due;
}

}  // namespace velloran
