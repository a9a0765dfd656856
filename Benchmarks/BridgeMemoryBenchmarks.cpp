// What hosts can make the app hold, and what the browser link's publishing costs.
//
// stalledFrames: 40 hosts each send all but the last byte of a frame of the largest size and go
// quiet; reported is how much this process's resident memory grew ("rss_growth_mb"). Baseline:
// a server whose limits are as good as none, as the server had before it bounded what hosts hold.
//
// laterMessage: 8 hosts report 250,000 silent tabs each, then a ninth reports one tab; reported is
// the CPU time this process spends from that small message until the tab map that holds it is
// published ("cpu_ms"), and the resident memory then. Baseline: the same small message with no
// other host connected.
#include <benchmark/benchmark.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/BridgeServer.hpp"
#include "Bridge/BrowserLink.hpp"
#include "Bridge/BrowserLinkClient.hpp"
#include "Bridge/Frame.hpp"
#include "Bridge/Messages.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double cpuMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Sends all of `bytes`, or as much as the peer takes before it closes.
void sendAll(int socket, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto count = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return;
    sent += static_cast<std::size_t>(count);
  }
}

Bytes helloFrame(const std::string& browser) {
  return frame(HostHello{1, browser}.jsonData());
}

// A link served on the shared pool, with a reader that keeps the newest tab map.
class Served {
 public:
  explicit Served(HostLimits limits) {
    url_ = URL::fileURL((folder_.path() / "bridge.sock").string());
    link_ = BrowserLink::make(BridgeServer(
        url_, [](int) { return true; }, limits));
    reading_.emplace(spawn(globalExecutor(), read(liveBrowserLinkClient(link_).tabs(), state_)));
    while (!fs::exists(url_.path())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Served() {
    reading_->cancel();
    while (!reading_->isDone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int connect() const { return connectSocket(url_); }
  // Waits until a published map holds `count` tabs in all.
  void waitForTabs(std::size_t count) const {
    while (state_->tabs.load() != count)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  struct State {
    std::atomic<std::size_t> tabs = 0;
  };
  static Task<void> read(AsyncStream<BrowserLink::TabMap> stream, std::shared_ptr<State> state) {
    while (auto map = co_await stream.next()) {
      std::size_t count = 0;
      for (const auto& [browser, tabs] : *map) count += tabs.size();
      state->tabs = count;
    }
  }

  testsupport::TemporaryFolder folder_;
  URL url_ = URL::fileURL("/");
  std::shared_ptr<BrowserLink> link_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<TaskHandle<void>> reading_;
};

HostLimits limitsFor(bool bounded) {
  HostLimits limits;
  if (!bounded) {
    limits.stalledFrame = std::chrono::hours(1);
    limits.connections = std::numeric_limits<int>::max();
    limits.bufferedBytes = std::numeric_limits<std::size_t>::max() / 2;
    limits.readAhead = 2 * maximumFrameLength;
  }
  return limits;
}

void stalledFrames(benchmark::State& state) {
  const bool bounded = state.range(0) != 0;
  for (auto _ : state) {
    const double before = residentMegabytes();
    std::optional<Served> served(std::in_place, limitsFor(bounded));
    Bytes partial(4 + maximumFrameLength - 1, ' ');
    for (int shift = 0; shift < 4; ++shift) {
      partial[static_cast<std::size_t>(shift)] =
          static_cast<std::uint8_t>(maximumFrameLength >> (8 * shift));
    }
    std::vector<int> hosts;
    for (int i = 0; i < 40; ++i) {
      const int socket = served->connect();
      sendAll(socket, helloFrame("org.example.Browser" + std::to_string(i)));
      sendAll(socket, partial);
      hosts.push_back(socket);
    }
    // Everything sent has been taken off the sockets, or the connection was closed.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const int socket : hosts) {
      int queued = 1;
      while (::ioctl(socket, SIOCOUTQ, &queued) == 0 && queued > 0 &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    state.counters["rss_growth_mb"] = residentMegabytes() - before;
    for (const int socket : hosts) ::close(socket);
    served.reset();
  }
}

// Silent tabs with nothing but their numbers, as short as a tab can be told.
Bytes tabsFrame(std::int64_t first, std::int64_t count) {
  std::string json = R"({"type":"tabs","tabs":[)";
  for (std::int64_t id = first; id < first + count; ++id) {
    if (id != first) json += ',';
    json += R"({"id":)" + std::to_string(id) + R"(,"windowId":1})";
  }
  json += "]}";
  return frame(Bytes(json.begin(), json.end()));
}

void laterMessage(benchmark::State& state) {
  constexpr std::int64_t kTabs = 250'000;
  const auto large = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double before = residentMegabytes();
    Served served(limitsFor(true));
    std::vector<int> hosts;
    for (int i = 0; i < large; ++i) {
      const int socket = served.connect();
      sendAll(socket, helloFrame("org.example.Browser" + std::to_string(i)));
      sendAll(socket, tabsFrame(1, kTabs));
      hosts.push_back(socket);
      served.waitForTabs(static_cast<std::size_t>((i + 1) * kTabs));
    }
    const int last = served.connect();
    sendAll(last, helloFrame("org.example.Other"));
    const auto listed = static_cast<std::size_t>(large * kTabs);
    served.waitForTabs(listed);
    const double started = cpuMilliseconds();
    sendAll(last, tabsFrame(1, 1));
    served.waitForTabs(listed + 1);
    state.counters["cpu_ms"] = cpuMilliseconds() - started;
    state.counters["rss_mb"] = residentMegabytes() - before;
    ::close(last);
    for (const int socket : hosts) ::close(socket);
  }
}

BENCHMARK(stalledFrames)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(laterMessage)
    ->Arg(0)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velloran
