// The host program between a browser stand-in and the app, each beside a baseline measured in the
// same run:
//
// - relay: bytes through the host and back (stand-in's pipes -> host -> socket -> app, which
//   echoes them -> host -> pipes), against cat moving the same bytes between the same kind of
//   pipes, in 64 KiB chunks, also in turns with the host's (ratio_to_cat);
// - gain latency: from the client's setTabVolumes in the app to the gains frame on the host's
//   standard output, against the same frame's round trip through cat; median and 99th percentile;
// - start: from starting the host to its hello on the app's socket, against a C program that
//   only connects and writes one frame, started the same way, and against starting cat and
//   reading its first byte back.
//
// This program plays the app: it carries the app's bundle identifier and is signed as the app by
// the build's team, like the test program of the host.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/BridgeLocation.hpp"
#include "Bridge/BridgeServer.hpp"
#include "Bridge/BrowserLink.hpp"
#include "Bridge/BrowserLinkClient.hpp"
#include "Bridge/Frame.hpp"
#include "Bridge/Messages.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Tests/Host/HostProcess.hpp"

namespace velloran {
namespace {

using namespace hosttest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t chunkSize = 64 * 1024;
constexpr std::size_t relayVolume = 32 * 1024 * 1024;
constexpr std::string_view cat = "/bin/cat";

// The bundles and the Application Support folder of the whole run.
struct World {
  World() {
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    browser = layOutBundles(VELLORAN_APP_BUNDLE, folder.path() / "Velloran.app",
                            VELLORAN_BROWSER_STAND_IN, folder.path());
  }
  fs::path host() const { return folder.path() / "Velloran.app/Contents/Helpers/velloran-host"; }
  URL socketURL() const { return BridgeLocation::socketURL("app.corbelwick.velloran"); }

  // The browser starts `program` with pipes on its standard input and output.
  std::unique_ptr<Process> start(const fs::path& program) const {
    return std::make_unique<Process>(browser, std::vector<std::string>{"browser", program});
  }

  testsupport::TemporaryFolder folder;
  fs::path browser;
};

World& world() {
  static World* const shared = new World();
  return *shared;
}

// The app's raw end of the socket, which hands out accepted, blocking connections.
class Listener {
 public:
  Listener() : socket_(makeListeningSocket(world().socketURL())) {}
  ~Listener() {
    ::close(socket_);
    ::unlink(world().socketURL().path().c_str());
  }
  int accept() const {
    pollfd ready{socket_, POLLIN, 0};
    if (::poll(&ready, 1, patienceMilliseconds) != 1) std::abort();
    const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    ::fcntl(connection, F_SETFL, ::fcntl(connection, F_GETFL) & ~O_NONBLOCK);
    return connection;
  }

 private:
  int socket_;
};

// Writes `volume` bytes in chunks from another thread while this one reads them back.
void roundTrip(int input, int output, const Bytes& chunk, std::size_t volume) {
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < volume; sent += chunk.size()) {
      if (!writeAll(input, chunk)) std::abort();
    }
  });
  std::vector<std::uint8_t> buffer(chunkSize);
  for (std::size_t received = 0; received < volume;) {
    const ssize_t count = ::read(output, buffer.data(), buffer.size());
    if (count <= 0) std::abort();
    received += static_cast<std::size_t>(count);
  }
  writer.join();
}

void relayThroughHost(benchmark::State& state) {
  const Listener listener;
  const auto host = world().start(world().host());
  const int connection = listener.accept();
  if (!readFrame(connection)) std::abort();
  // The app echoes everything back.
  std::thread echo([connection] {
    std::vector<std::uint8_t> buffer(chunkSize);
    for (;;) {
      const ssize_t count = ::read(connection, buffer.data(), buffer.size());
      if (count <= 0) break;
      if (!writeAll(connection, Bytes(buffer.begin(), buffer.begin() + count))) break;
    }
  });
  // Cat takes its turn after each of the host's, outside the timing, so that both see the same
  // load: ratio_to_cat is the host's throughput over cat's.
  const auto baseline = world().start(cat);
  const Bytes chunk(chunkSize, 0x5a);
  Clock::duration catTime{};
  Clock::duration hostTime{};
  for (auto _ : state) {
    const auto hostStart = Clock::now();
    roundTrip(host->input(), host->output(), chunk, relayVolume);
    hostTime += Clock::now() - hostStart;
    state.PauseTiming();
    const auto start = Clock::now();
    roundTrip(baseline->input(), baseline->output(), chunk, relayVolume);
    catTime += Clock::now() - start;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * relayVolume));
  state.counters["ratio_to_cat"] = std::chrono::duration<double>(catTime).count() /
                                   std::chrono::duration<double>(hostTime).count();
  host->closeInput();
  if (host->finish() != 0) std::abort();
  echo.join();
  ::close(connection);
}
BENCHMARK(relayThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void relayThroughCat(benchmark::State& state) {
  const auto process = world().start(cat);
  const Bytes chunk(chunkSize, 0x5a);
  for (auto _ : state) roundTrip(process->input(), process->output(), chunk, relayVolume);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * relayVolume));
}
BENCHMARK(relayThroughCat)->Unit(benchmark::kMillisecond)->UseRealTime();

// Median and 99th percentile of the samples, in microseconds.
void reportLatencies(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void gainLatency(benchmark::State& state) {
  const auto link =
      BrowserLink::make(BridgeServer(world().socketURL(), PeerRequirement(hostSigningIdentifier)));
  const auto client = liveBrowserLinkClient(link);
  auto serving = spawn(globalExecutor(), [](AsyncStream<BrowserLink::TabMap> tabs) -> Task<void> {
    while (auto map = co_await tabs.next()) {
    }
  }(client.tabs()));
  while (!std::filesystem::exists(world().socketURL().path())) std::this_thread::yield();
  const auto host = world().start(world().host());
  while (link->state().connections.size() != 1) std::this_thread::yield();

  const AppID browser("com.example.SomeBrowser");
  const auto loop = RunLoop::make();
  std::vector<double> samples;
  std::int64_t change = 0;
  for (auto _ : state) {
    const Volume volume(static_cast<double>(change++ % 100) / 100.0, false);
    const auto start = Clock::now();
    blockOn(loop, client.setTabVolumes(browser, {{7, volume}, {9, Volume(0.5, true)}}));
    if (!readFrame(host->output())) std::abort();
    samples.push_back(microsecondsSince(start));
  }
  reportLatencies(state, std::move(samples));
  host->closeInput();
  if (host->finish() != 0) std::abort();
  serving.cancel();
  while (!serving.isDone()) std::this_thread::yield();
}
BENCHMARK(gainLatency)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void frameThroughCat(benchmark::State& state) {
  const auto process = world().start(cat);
  std::vector<double> samples;
  std::int64_t change = 0;
  for (auto _ : state) {
    const Volume volume(static_cast<double>(change++ % 100) / 100.0, false);
    const auto start = Clock::now();
    // The same encoding and framing, then the same kind of trip between two processes.
    const auto framed = frame(AppMessage::gains({{7, volume.gain()}, {9, 0.0}}).jsonData());
    if (!writeAll(process->input(), framed) || !readFrame(process->output())) std::abort();
    samples.push_back(microsecondsSince(start));
  }
  reportLatencies(state, std::move(samples));
}
BENCHMARK(frameThroughCat)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Microseconds from starting `program` through the browser stand-in to its frame on the socket.
double startToFrame(const Listener& listener, const std::vector<std::string>& program) {
  const auto start = Clock::now();
  std::vector<std::string> arguments{"browser"};
  arguments.insert(arguments.end(), program.begin(), program.end());
  Process process(world().browser, arguments);
  const int connection = listener.accept();
  if (!readFrame(connection)) std::abort();
  const double elapsed = microsecondsSince(start);
  ::close(connection);
  process.closeInput();
  process.finish();
  return elapsed;
}

// The host's start beside its floor, taken in turns so both see the same load: a C program that
// only connects and writes one frame (HostStartFloor), started the same way. over_floor_us is
// the difference of the medians.
void hostStartToHello(benchmark::State& state) {
  const Listener listener;
  const std::string hello = R"({"type":"host","protocol":1,"browser":"com.example.SomeBrowser"})";
  std::vector<double> host;
  std::vector<double> floor;
  for (auto _ : state) {
    host.push_back(startToFrame(listener, {world().host()}));
    floor.push_back(
        startToFrame(listener, {VELLORAN_HOST_START_FLOOR, world().socketURL().path(), hello}));
  }
  std::sort(host.begin(), host.end());
  std::sort(floor.begin(), floor.end());
  state.counters["p50_us"] = host[host.size() / 2];
  state.counters["p99_us"] = host[host.size() * 99 / 100];
  state.counters["floor_p50_us"] = floor[floor.size() / 2];
  state.counters["over_floor_us"] = host[host.size() / 2] - floor[floor.size() / 2];
}
BENCHMARK(hostStartToHello)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void catStartToFirstByte(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto process = world().start(cat);
    if (!process->write(bytes("x")) || !readExactly(process->output(), 1)) std::abort();
    samples.push_back(microsecondsSince(start));
    state.PauseTiming();
    process->closeInput();
    process->finish();
    state.ResumeTiming();
  }
  reportLatencies(state, std::move(samples));
}
BENCHMARK(catStartToFirstByte)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velloran
