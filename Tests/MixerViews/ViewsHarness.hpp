#pragma once

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QStyle>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Clock.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "MixerFeature/MixerViewModel.hpp"
#include "MixerFeature/SupportViewModel.hpp"
#include "MixerFeature/Views/MixerView.hpp"
#include "Tests/Foundation/LocaleEnvironment.hpp"
#include "Tests/Support/TestSupport.hpp"

// The view models with clients of the tests' own, run on a run loop that shares the thread with
// Qt's event loop, and the window over them. Used by the view tests and the renderer.
namespace velloran::testsupport {

// Before the QApplication: Qt's offscreen platform, unless the caller chose another.
inline void prepareViewsProcess() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // No desktop settings leak in: the views look the same on every machine.
  ::unsetenv("QT_STYLE_OVERRIDE");
}

// After it: one style and one font everywhere.
inline void prepareViewsApplication() {
  QApplication::setStyle(QStringLiteral("Fusion"));
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
  QApplication::setPalette(QApplication::style()->standardPalette());
}

// The language of the string table (LANGUAGE) and of number and date formats (ICU's default
// locale), set together for the scope's lifetime.
class ViewsLocale {
 public:
  // `language` such as "en", `locale` such as "en_US".
  ViewsLocale(const std::string& language, const std::string& locale)
      : environment_(LocaleEnvironment::languages(language)) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale.c_str()), status);
  }
  ~ViewsLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }
  ViewsLocale(const ViewsLocale&) = delete;
  ViewsLocale& operator=(const ViewsLocale&) = delete;

 private:
  LocaleEnvironment environment_;
  icu::Locale saved_ = icu::Locale::getDefault();
};

// A stream maker whose streams get every value sent, the last one also when made later.
template <class T>
class Feed {
 public:
  explicit Feed(std::optional<T> initial = std::nullopt) : state_(std::make_shared<State>()) {
    state_->last = std::move(initial);
  }
  std::function<AsyncStream<T>()> maker() const {
    return [state = state_] {
      auto [stream, producer] = AsyncStream<T>::makeStream(BufferingPolicy::newest(1));
      if (state->last) producer.yield(*state->last);
      state->producers.push_back(producer);
      return std::move(stream);
    };
  }
  void send(const T& value) const {
    state_->last = value;
    for (const auto& producer : state_->producers) producer.yield(value);
  }

 private:
  struct State {
    std::optional<T> last;
    std::vector<typename AsyncStream<T>::Continuation> producers;
  };
  std::shared_ptr<State> state_;
};

inline Task<void> noWork() {
  co_return;
}

// What the controls asked of the clients and the window, in order.
struct ClientLog {
  std::vector<std::string> appVolumes;
  std::vector<std::string> tabVolumes;
  std::vector<bool> loginRequests;
  bool loginEnabled = false;
  int loginReads = 0;
  std::vector<bool> crashSwitches;
  bool crashEnabled = false;
  int checksForUpdates = 0;
  int quietChecks = 0;
  std::vector<std::string> openedURLs;
  bool welcomeDismissed = false;
};

inline std::string describe(const Volume& volume) {
  return std::to_string(static_cast<int>(volume.level() * 1000 + 0.5)) +
         (volume.isMuted() ? "m" : "");
}

struct ViewsHarnessOptions {
  bool updaterAvailable = true;
  std::unordered_set<AppID> extensionBrowsers;
  std::optional<URL> extensionPage = URL::parse("https://store.example/velloran");
  std::string version = "1.4.2";
};

// The two view models, running, and the window over them.
class ViewsHarness {
 public:
  explicit ViewsHarness(ViewsHarnessOptions options = {}) : options_(std::move(options)) {
    setMainExecutor(loop_);
    auto log = log_;
    mixer_ = std::make_unique<MixerViewModel>(
        AudioProcessClient{.apps = apps.maker()},
        AppVolumeClient{.setVolume =
                            [log](AppID app, Volume volume) {
                              log->appVolumes.push_back(app.rawValue() + " " + describe(volume));
                              return noWork();
                            },
                        .permissionDenied = permission.maker()},
        BrowserLinkClient{.tabs = tabs.maker(),
                          .setTabVolumes =
                              [log](AppID browser, BrowserLinkClient::TabVolumes gains) {
                                std::string text = browser.rawValue();
                                std::map<std::int64_t, Volume> sorted(gains.begin(), gains.end());
                                for (const auto& [tab, volume] : sorted) {
                                  text += " " + std::to_string(tab) + "=" + describe(volume);
                                }
                                log->tabVolumes.push_back(text);
                                return noWork();
                              },
                          .extensionBrowsers = options_.extensionBrowsers,
                          .extensionPage = options_.extensionPage},
        VolumeStoreClient{.load = [] { return VolumeStoreClient::Volumes(); },
                          .save = [](const VolumeStoreClient::Volumes&) {}},
        LaunchAtLoginClient{.isEnabled =
                                [log] {
                                  log->loginReads += 1;
                                  return log->loginEnabled;
                                },
                            .setEnabled =
                                [log](bool enabled) {
                                  log->loginRequests.push_back(enabled);
                                  log->loginEnabled = enabled;
                                }},
        std::chrono::seconds(35), clock);
    support_ = std::make_unique<SupportViewModel>(
        UpdaterClient{.isAvailable = options_.updaterAvailable,
                      .foundUpdate = foundUpdate.maker(),
                      .lastCheck = lastCheck.maker(),
                      .checkForUpdates = [log] { log->checksForUpdates += 1; },
                      .checkQuietly = [log] { log->quietChecks += 1; }},
        CrashReportsClient{.isEnabled = [log] { return log->crashEnabled; },
                           .setEnabled =
                               [log](bool enabled) {
                                 log->crashSwitches.push_back(enabled);
                                 log->crashEnabled = enabled;
                               }},
        AppInfo{.version = options_.version, .build = "42", .system = "26.0", .model = "Mac15,3"});
    mixerRun_ = spawn(loop_, mixer_->run());
    supportRun_ = spawn(loop_, support_->run());
    settle();
  }

  ~ViewsHarness() {
    view_.reset();
    mixerRun_->cancel();
    supportRun_->cancel();
    loop_->runUntil([&] { return mixerRun_->isDone() && supportRun_->isDone(); });
    QCoreApplication::processEvents();
    setMainExecutor(nullptr);
  }

  ViewsHarness(const ViewsHarness&) = delete;
  ViewsHarness& operator=(const ViewsHarness&) = delete;

  // The window, made on first use, with a welcome flag of the log's own unless one is given.
  MixerView& view(std::optional<FlagBinding> flag = std::nullopt) {
    if (!view_) {
      auto log = log_;
      // The log's flag changes without telling anyone.
      FlagBinding logFlag;
      logFlag.get = [log] { return log->welcomeDismissed; };
      logFlag.set = [log](bool value) { log->welcomeDismissed = value; };
      view_ = std::make_unique<MixerView>(
          *mixer_, *support_, flag ? *flag : logFlag,
          [log](const URL& url) { log->openedURLs.push_back(url.absoluteString()); });
      settle();
    }
    return *view_;
  }

  // Lets the models take what the clients sent and the window redraw, until both are idle.
  void settle() {
    for (int round = 0; round < 20; ++round) {
      const size_t jobs = loop_->drain();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

      if (jobs == 0 && !(view_ && view_->isRefreshPending())) return;
    }
  }

  // Lets the extension wait of the mixer's run pass.
  void passExtensionWait() {
    clock->advance(std::chrono::seconds(35));
    settle();
  }

  MixerViewModel& mixer() { return *mixer_; }
  SupportViewModel& support() { return *support_; }
  ClientLog& log() { return *log_; }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Feed<std::vector<AudioApp>> apps{std::vector<AudioApp>{}};
  Feed<bool> permission{false};
  Feed<BrowserLinkClient::Tabs> tabs{BrowserLinkClient::Tabs{}};
  Feed<std::optional<std::string>> foundUpdate{std::optional<std::string>{}};
  Feed<UpdateCheck> lastCheck{UpdateCheck::none()};

 private:
  ViewsHarnessOptions options_;
  std::shared_ptr<RunLoop> loop_ = RunLoop::make();
  std::shared_ptr<ClientLog> log_ = std::make_shared<ClientLog>();
  std::unique_ptr<MixerViewModel> mixer_;
  std::unique_ptr<SupportViewModel> support_;
  std::optional<TaskHandle<void>> mixerRun_;
  std::optional<TaskHandle<void>> supportRun_;
  std::unique_ptr<MixerView> view_;
};

// What assistive technologies read as a control's value.
inline std::string accessibleValue(QWidget* widget) {
  QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(widget);
  return interface == nullptr ? std::string() : interface->text(QAccessible::Value).toStdString();
}

// Records as the tests and the renderer use them.
inline AudioApp audioApp(const std::string& id, const std::string& name, bool isPlaying,
                         std::optional<std::string> bundlePath = std::nullopt) {
  return AudioApp{AppID(id), name,
                  URL::fileURL(bundlePath ? *bundlePath : "/Applications/" + name + ".app/", true),
                  isPlaying};
}

inline BrowserTab browserTab(const AppID& browser, std::int64_t number, std::string title,
                             bool isAudible,
                             std::optional<std::vector<std::uint8_t>> favicon = std::nullopt) {
  return BrowserTab{{browser, number}, 1, std::move(title), std::move(favicon), isAudible};
}

}  // namespace velloran::testsupport
