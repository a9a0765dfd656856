/*
 * Tests SupportViewModel against fakes of its updater and crash-report clients. The model reads
 * the crash-report opt-in once when built, and its run() task subscribes to the updater's
 * found-update and last-check streams, copying each new value into the model and notifying its
 * observable only when the value differs. The fixture spawns run() on the test loop and drains it
 * so both subscriptions exist, then feeds values through the fakes' producer ends; cancelling the
 * task ends both subscriptions. The crash-report switch and the feedback mail's percent-encoded
 * URL are checked too.
 */
#include "MixerFeature/SupportViewModel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "MixerFeature/SupportSettings.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"
#include "Tests/Foundation/LocaleEnvironment.hpp"

namespace velloran::supportviewmodeltests {
namespace {

using Field = SupportViewModel::Field;
using Version = std::optional<std::string>;

// An updater whose streams the test feeds: each call of a stream maker adds a producer end.
struct FakeUpdater {
  // One producer end per stream the model asked for, in order; index 0 belongs to the first
  // subscription.
  std::vector<StreamContinuation<Version>> foundUpdates;
  std::vector<StreamContinuation<UpdateCheck>> lastChecks;

  // Each lambda holds the shared fake, so the producers it stores stay reachable from the test
  // after the client is moved into the model.
  static UpdaterClient client(const std::shared_ptr<FakeUpdater>& fake) {
    return {
        .isAvailable = true,
        .foundUpdate =
            [fake] {
              auto [stream, producer] = AsyncStream<Version>::makeStream();
              fake->foundUpdates.push_back(producer);
              return std::move(stream);
            },
        .lastCheck =
            [fake] {
              auto [stream, producer] = AsyncStream<UpdateCheck>::makeStream();
              fake->lastChecks.push_back(producer);
              return std::move(stream);
            },
        .checkForUpdates = [] {},
        .checkQuietly = [] {},
    };
  }
};

struct FakeCrashReports {
  bool enabled = false;
  int reads = 0;
  std::vector<bool> switches;

  // isEnabled counts its reads so tests can see the model reads the stored opt-in once; setEnabled
  // records every call, repeats included.
  static CrashReportsClient client(const std::shared_ptr<FakeCrashReports>& fake) {
    return {
        .isEnabled =
            [fake] {
              ++fake->reads;
              return fake->enabled;
            },
        .setEnabled =
            [fake](bool x) {
              fake->switches.push_back(x);
              fake->enabled = x;
            },
    };
  }
};

const AppInfo kAppInfo{.version = "1.2", .build = "34", .system = "26.0", .model = "Mac14,2"};

class SupportViewModelTest : public testing::ConcurrencyTest {
 protected:
  std::unique_ptr<SupportViewModel> makeModel(UpdaterClient updater, AppInfo info = kAppInfo) {
    auto model = std::make_unique<SupportViewModel>(
        std::move(updater), FakeCrashReports::client(crashReports_), std::move(info));
    // Subscribes only after construction, so heard_ catches changes made later but none made while
    // the model was built.
    subscription_ = model->observable().observe([this](Field field) { heard_.push_back(field); });
    return model;
  }

  // Starts the run and lets it subscribe to both streams.
  TaskHandle<void> startRun(SupportViewModel& model) {
    // Draining lets run() reach both stream makers before the test yields anything, so the
    // producers exist for the test.
    auto handle = spawn(loop, model.run());
    loop->drain();
    return handle;
  }

  void finishRun(const TaskHandle<void>& handle) {
    handle.cancel();
    // Cancellation is only a request; the loop is run until the task has actually ended.
    loop->runUntil([&] { return handle.isDone(); });
  }

  // Pins the language for localized texts the model builds, such as the feedback subject.
  testsupport::LocaleEnvironment locale_ = testsupport::LocaleEnvironment::languages("en");
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  std::shared_ptr<FakeCrashReports> crashReports_ = std::make_shared<FakeCrashReports>();
  std::vector<Field> heard_;
  Observable<Field>::Subscription subscription_;
};

TEST_F(SupportViewModelTest, StartsWithNothingToReportAndTheStoredOptIn) {
  // Each pass builds a fresh model with the read count reset, so a count of one shows a single
  // read per construction.
  for (const bool enabled : {false, true}) {
    crashReports_->enabled = enabled;
    crashReports_->reads = 0;
    const auto model = makeModel(FakeUpdater::client(updater_));
    EXPECT_EQ(model->foundUpdate(), std::nullopt);
    EXPECT_EQ(model->lastCheck(), UpdateCheck::none());
    EXPECT_EQ(model->sendsCrashReports(), enabled);
    EXPECT_EQ(crashReports_->reads, 1);
    EXPECT_TRUE(crashReports_->switches.empty());
    EXPECT_TRUE(updater_->foundUpdates.empty() && updater_->lastChecks.empty());
    EXPECT_EQ(model->version(), "1.2");
    EXPECT_TRUE(model->isUpdaterAvailable());
    EXPECT_EQ(model->privacyPolicyURL().absoluteString(), SupportSettings::privacyPolicyAddress);
    EXPECT_EQ(model->privacyPolicyURL().scheme(), "https");
  }
}

TEST_F(SupportViewModelTest, RunFollowsBothStreamsUntilBothHaveEnded) {
  // Either stream may end first; the other goes on being followed.
  for (const bool foundUpdateEndsFirst : {true, false}) {
    SCOPED_TRACE(foundUpdateEndsFirst ? "found update ends first" : "last check ends first");
    updater_ = std::make_shared<FakeUpdater>();
    heard_.clear();
    const auto model = makeModel(FakeUpdater::client(updater_));
    const auto handle = startRun(*model);
    ASSERT_EQ(updater_->foundUpdates.size(), 1u);
    ASSERT_EQ(updater_->lastChecks.size(), 1u);
    auto& found = updater_->foundUpdates[0];
    auto& checks = updater_->lastChecks[0];

    // The streams' first values equal the current ones.
    found.yield(std::nullopt);
    checks.yield(UpdateCheck::none());
    loop->drain();
    // Values equal to what the model already holds bring no notification.
    EXPECT_TRUE(heard_.empty());

    found.yield("2.0");
    loop->drain();
    checks.yield(UpdateCheck::upToDate(1000));
    loop->drain();
    EXPECT_EQ(model->foundUpdate(), "2.0");
    EXPECT_EQ(model->lastCheck(), UpdateCheck::upToDate(1000));
    EXPECT_EQ(heard_, (std::vector<Field>{Field::foundUpdate, Field::lastCheck}));

    // Equal values again: "é" as one code point, then as "e" and a combining accent.
    heard_.clear();
    found.yield("2.0-\xC3\xA9");
    loop->drain();
    found.yield("2.0-e\xCC\x81");
    checks.yield(UpdateCheck::upToDate(1000));
    loop->drain();
    // One notification for three yields: the second spelling of the version and the repeated check
    // result were both taken as equal to what the model held.
    EXPECT_EQ(heard_, std::vector<Field>{Field::foundUpdate});

    if (foundUpdateEndsFirst) {
      found.finish();
    } else {
      checks.finish();
    }
    loop->drain();
    // With one stream finished, run() keeps waiting on the other.
    EXPECT_FALSE(handle.isDone());
    heard_.clear();
    if (foundUpdateEndsFirst) {
      checks.yield(UpdateCheck::failed());
    } else {
      found.yield(std::nullopt);
    }
    loop->drain();
    // The surviving stream still updates the model, while the finished stream's field keeps its
    // last value.
    EXPECT_EQ(heard_.size(), 1u);
    EXPECT_EQ(model->lastCheck(),
              foundUpdateEndsFirst ? UpdateCheck::failed() : UpdateCheck::upToDate(1000));
    EXPECT_EQ(model->foundUpdate(), foundUpdateEndsFirst ? Version("2.0-\xC3\xA9") : std::nullopt);

    if (foundUpdateEndsFirst) {
      checks.finish();
    } else {
      found.finish();
    }
    // Only when both streams have ended does run() finish on its own.
    loop->runUntil([&] { return handle.isDone(); });
  }
}

TEST_F(SupportViewModelTest, CancellingTheRunEndsBothSubscriptions) {
  const auto model = makeModel(FakeUpdater::client(updater_));
  const auto handle = startRun(*model);
  finishRun(handle);
  // After cancellation each producer reports its stream terminated, and the yielded value never
  // reaches the model.
  EXPECT_TRUE(updater_->foundUpdates.at(0).yield("2.0").isTerminated());
  EXPECT_TRUE(updater_->lastChecks.at(0).yield(UpdateCheck::checking()).isTerminated());
  EXPECT_EQ(model->foundUpdate(), std::nullopt);
}

TEST_F(SupportViewModelTest, UnavailableUpdaterKeepsTheRunGoingUntilCancelled) {
  // An unavailable updater still leaves run() pending rather than returning at once; it ends only
  // on cancellation.
  const auto model = makeModel(UpdaterClient::unavailable());
  EXPECT_FALSE(model->isUpdaterAvailable());
  const auto handle = startRun(*model);
  EXPECT_FALSE(handle.isDone());
  EXPECT_TRUE(heard_.empty());
  finishRun(handle);
  EXPECT_EQ(model->lastCheck(), UpdateCheck::none());
}

TEST_F(SupportViewModelTest, FollowsValuesSentFromAnotherThread) {
  const auto model = makeModel(FakeUpdater::client(updater_));
  const auto handle = startRun(*model);
  auto checks = updater_->lastChecks.at(0);
  // The continuation is copied into the thread, so the yields race with the loop on the test
  // thread; 100 notifications show that none of the 100 distinct values was lost.
  std::thread sender([checks] {
    for (int i = 1; i <= 100; ++i) checks.yield(UpdateCheck::upToDate(i));
  });
  loop->runUntil([&] { return model->lastCheck() == UpdateCheck::upToDate(100); });
  sender.join();
  EXPECT_EQ(heard_.size(), 100u);
  finishRun(handle);
}

TEST_F(SupportViewModelTest, SwitchingCrashReportsAlwaysCallsTheClientAndNotifiesOnChange) {
  crashReports_->enabled = false;
  const auto model = makeModel(FakeUpdater::client(updater_));
  model->setSendsCrashReports(false);
  EXPECT_TRUE(heard_.empty());
  model->setSendsCrashReports(true);
  model->setSendsCrashReports(true);
  EXPECT_TRUE(model->sendsCrashReports());
  EXPECT_EQ(heard_, std::vector<Field>{Field::sendsCrashReports});
  // The first false equals the stored value yet still reaches the client; of the three calls only
  // the change to true notifies.
  EXPECT_EQ(crashReports_->switches, (std::vector<bool>{false, true, true}));

  // The state shown is the one chosen, not read back.
  crashReports_->enabled = true;
  model->setSendsCrashReports(false);
  EXPECT_FALSE(model->sendsCrashReports());
  // The fake's stored value changed behind the model's back, yet the model reports what it last
  // set and never reads again.
  EXPECT_EQ(crashReports_->reads, 1);
}

// The items of a URL's query, in order: name and raw (still encoded) value.
std::vector<std::pair<std::string, std::string>> queryItems(const URL& url) {
  // Splits the text after the first '?' on '&', then each item on its first '='. Example:
  // "mailto:x?subject=A%20B&body=C" gives (subject, A%20B) and (body, C). An item without '=' gets
  // its whole text as both name and value, since npos + 1 wraps to 0.
  const std::string& text = url.absoluteString();
  std::vector<std::pair<std::string, std::string>> items;
  std::string_view query = std::string_view(text).substr(text.find('?') + 1);
  while (!query.empty()) {
    const auto item = query.substr(0, query.find('&'));
    const auto equals = item.find('=');
    items.emplace_back(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
    // The min covers the last item, which has no '&' after it to skip.
    query.remove_prefix(std::min(query.size(), item.size() + 1));
  }
  return items;
}

TEST_F(SupportViewModelTest, FeedbackMailEncodesItsQueryItemsAndPlusSigns) {
  // Each field holds characters that a query must encode or that test the encoder: '+', '&', '=',
  // spaces, non-ASCII bytes, a newline, '#' and '?'.
  const AppInfo info{
      .version = "1.0+beta", .build = "7 & 8=9", .system = "26.0 \xC3\xBC", .model = "Mac14,2\n#?"};
  const URL url = makeFeedbackURL(info);
  const std::string& text = url.absoluteString();

  EXPECT_EQ(url.scheme(), "mailto");
  EXPECT_TRUE(text.starts_with("mailto:feedback@velloran.app?subject=")) << text;
  const auto items = queryItems(url);
  ASSERT_EQ(items.size(), 2u) << text;
  EXPECT_EQ(items[0].first, "subject");
  EXPECT_EQ(items[0].second, "Velloran%20Feedback");
  EXPECT_EQ(items[1].first, "body");
  // In the expected body ',' '(' ')' and '?' stay as they are, while '+', '&', '=', '#', spaces
  // and newlines are percent-encoded.
  const std::string encodedStart =
      "%0A%0A%0A--%0AVelloran%201.0%2Bbeta%20(7%20%26%208%3D9),%20macOS%2026.0%20%C3%BC,"
      "%20Mac14,2%0A%23?%0A";
  EXPECT_TRUE(items[1].second.starts_with(encodedStart)) << items[1].second;
  EXPECT_EQ(percentDecode(items[1].second),
            "\n\n\n--\n" + info.summary() + "\n" + ViewsStrings::feedbackDetailsNote());
  // The whole URL is printable ASCII with no space and no '+', since a '+' in a query is commonly
  // decoded as a space.
  for (const char c : text) {
    EXPECT_TRUE(c > ' ' && c < 0x7F && c != '+') << "unencoded " << c << " in " << text;
  }
}

TEST_F(SupportViewModelTest, FeedbackMailIsMadeInTheCurrentLanguageOnEveryRead) {
  const auto model = makeModel(FakeUpdater::client(updater_));
  // Decodes the first query item, the subject.
  const auto subjectOf = [](const URL& url) { return percentDecode(queryItems(url).at(0).second); };
  EXPECT_EQ(subjectOf(model->feedbackURL()), "Velloran Feedback");
  {
    const auto german = testsupport::LocaleEnvironment::languages("de");
    EXPECT_EQ(subjectOf(model->feedbackURL()), "Feedback zu Velloran");
    // The URL is built anew on each read, so it equals one freshly made under the current
    // language.
    EXPECT_EQ(model->feedbackURL(), makeFeedbackURL(kAppInfo));
  }
  // Once the German environment's scope ends, the next read is English again: nothing was cached.
  EXPECT_EQ(subjectOf(model->feedbackURL()), "Velloran Feedback");
}

}  // namespace
}  // namespace velloran::supportviewmodeltests
