// The main thread's time to show a browser's tabs message in the mixer window (shown, on Qt's
// offscreen platform): from the message reaching the view model to the window painted again,
// for 100, 1,000 and 10,000 audible tabs. Three kinds of message:
//
// - show: the tabs appear where there were none;
// - replace: every tab is new, the ones shown before go;
// - retitle: the same tabs, each with a new title.
//
// The baseline is the same kind of message with 100 tabs in the same run; the report ends with each
// case's time per tab as a multiple of the baseline's (goal: at most 2), and the main thread's time
// for 1,000 tabs, after which the app answers input again (goal: under 1 s).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Benchmarks/FastestRunReporter.hpp"
#include "MixerFeature/Views/MixerView.hpp"
#include "Tests/MixerViews/ViewParts.hpp"
#include "Tests/MixerViews/ViewsHarness.hpp"

namespace velloran {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

const AppID kBrowser("com.google.Chrome");
constexpr std::int64_t kCounts[] = {100, 1000, 10000};
constexpr const char* kKinds[] = {"show", "replace", "retitle"};

BrowserLinkClient::Tabs tabsMessage(std::int64_t count, std::int64_t firstID,
                                    const std::string& title) {
  std::vector<BrowserTab> tabs;
  tabs.reserve(static_cast<std::size_t>(count));
  for (std::int64_t index = 0; index < count; ++index) {
    tabs.push_back(
        browserTab(kBrowser, firstID + index, title + " " + std::to_string(index), true));
  }
  return {{kBrowser, std::move(tabs)}};
}

// Lets the message through the model and the window, then the window paint.
void show(ViewsHarness& harness, const BrowserLinkClient::Tabs& tabs) {
  harness.tabs.send(tabs);
  harness.settle();
  QCoreApplication::processEvents();
}

void showTabs(benchmark::State& state, const std::string& kind, std::int64_t count) {
  ViewsHarness harness;
  MixerView& view = harness.view();
  harness.apps.send({audioApp(kBrowser.rawValue(), "Chrome", true)});
  view.show();
  harness.settle();
  const BrowserLinkClient::Tabs none;
  const auto first = tabsMessage(count, 1, "Tab");
  const auto other = kind == "replace" ? tabsMessage(count, count + 1, "Tab")
                                       : tabsMessage(count, 1, "Retitled tab");
  for (auto _ : state) {
    // Untimed: the state the message arrives in.
    show(harness, kind == "show" ? none : first);
    const auto start = Clock::now();
    show(harness, kind == "show" ? first : other);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (tabRow(view, {kBrowser, kind == "replace" ? count + 1 : 1}) == nullptr) {
      state.SkipWithError("the tabs are not shown");
      break;
    }
  }
  show(harness, none);
  state.counters["tabs"] = static_cast<double>(count);
}

std::string caseName(const std::string& kind, std::int64_t count) {
  return kind + "/" + std::to_string(count);
}

// The usual console report, then each case's time per tab against its kind's 100-tab case.
class RatioReporter : public FastestRunReporter {
 public:
  RatioReporter()
      : FastestRunReporter([](const Run& run) {
          return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }) {}

  void printRatios() const {
    std::printf("\ntime per tab relative to 100 tabs (goal: at most 2)\n");
    std::printf("%-16s %12s %12s\n", "case", "s / message", "per-tab x");
    for (const char* kind : kKinds) {
      const double baseline = fastest(caseName(kind, 100)) / 100;
      for (const std::int64_t count : kCounts) {
        const double seconds = fastest(caseName(kind, count));
        if (seconds <= 0 || baseline <= 0) continue;
        std::printf("%-16s %12.4f %12.2f\n", caseName(kind, count).c_str(), seconds,
                    seconds / static_cast<double>(count) / baseline);
      }
    }
    const double thousand = fastest(caseName("show", 1000));
    if (thousand > 0) {
      std::printf("\nmain thread busy after a 1,000-tab message: %.3f s (goal: under 1 s)\n",
                  thousand);
    }
  }
};

void registerAll() {
  for (const char* kind : kKinds) {
    for (const std::int64_t count : kCounts) {
      benchmark::RegisterBenchmark(caseName(kind, count).c_str(), showTabs, std::string(kind),
                                   count)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(std::max<std::int64_t>(2, 3000 / count));
    }
  }
}

}  // namespace
}  // namespace velloran

int main(int argc, char** argv) {
  velloran::testsupport::prepareViewsProcess();
  // The offscreen platform's warning on each window resize would bury the report.
  ::setenv("QT_LOGGING_RULES", "default.warning=false", 0);
  QApplication application(argc, argv);
  velloran::testsupport::prepareViewsApplication();
  return velloran::runReportingRatios<velloran::RatioReporter>(argc, argv, velloran::registerAll);
}
