// What checking a peer's executable costs the app. Baseline: checking a host of realistic size
// (8 MiB) for the first time. Against it: a padded copy of the host (its own signature block after
// 128 MiB of content), checked as any caller checks it (the whole file hashed, as every peer check
// used to be) and as the bridge server checks it (refused by size, unread); and the same host
// checked again by the server, which remembers it.
//
// And how long a signed host that the server has verified before waits to be admitted while other
// programs connect in a loop, each program a copy of the host's signature block behind just under
// 64 MiB of other content, so that every check of it reads the whole file. Baseline: no such
// peers; the ratio to it is reported as "vs_no_peers".
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/BridgeServer.hpp"
#include "Bridge/Messages.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Security/CodeRequirement.hpp"
#include "Platform/Security/CodeSignature.hpp"
#include "Platform/Security/CodeSigning.hpp"
#include "Platform/Security/SecretKey.hpp"
#include "Platform/Security/TeamCertificate.hpp"
#include "Platform/Security/TrustAnchor.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHostSize = 8 << 20;
constexpr std::size_t kPadding = 128 << 20;

void writeBytes(const fs::path& path, std::size_t size, std::uint8_t seed) {
  std::vector<char> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + seed);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < size; written += chunk.size()) {
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - written)));
  }
}

// A trust anchor of its own, a team, the signed host and its padded copy.
class World {
 public:
  World() {
    anchor_.publicKey().writeFile(folder_.path() / "anchor.public");
    ::setenv(TrustAnchor::overrideVariable, (folder_.path() / "anchor.public").c_str(), 1);

    writeBytes(host(), kHostSize, 1);
    CodeSignature::signFile(host(), std::string(hostSigningIdentifier), team, certificate);
    // Padding in front of the host's own block: the block still names the host and our team.
    const auto hostBytes = fs::file_size(host());
    const auto blockSize = hostBytes - kHostSize;
    writeBytes(padded(), kHostSize + kPadding, 1);
    std::ifstream in(host(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kHostSize));
    std::vector<char> block(blockSize);
    in.read(block.data(), static_cast<std::streamsize>(blockSize));
    std::ofstream(padded(), std::ios::binary | std::ios::app)
        .write(block.data(), static_cast<std::streamsize>(blockSize));
    requirement =
        *CodeRequirement::compile(PeerRequirement(hostSigningIdentifier, "BENCHTEAM").text());
  }

  fs::path host() const { return folder_.path() / "host"; }
  fs::path padded() const { return folder_.path() / "padded"; }
  const fs::path& folder() const { return folder_.path(); }

 private:
  SecretKey anchor_ = SecretKey::generate();

 public:
  SecretKey team = SecretKey::generate();
  TeamCertificate certificate = TeamCertificate::issue("BENCHTEAM", team.publicKey(), anchor_);
  std::optional<CodeRequirement> requirement;

 private:
  testsupport::TemporaryFolder folder_;
};

World& world() {
  static World made;
  return made;
}

void check(benchmark::State& state, const fs::path& file, bool expected,
           const CodeSigning::ValidityOptions& options) {
  const auto code = CodeSigning::staticCode(file);
  for (auto _ : state) {
    const bool satisfied = CodeSigning::checkValidity(*code, *world().requirement, options);
    if (satisfied != expected) state.SkipWithError("unexpected result");
  }
}

void hostFirstTime(benchmark::State& state) {
  check(state, world().host(), true, {maximumHostExecutableSize, nullptr});
}

void paddedHostHashedWhole(benchmark::State& state) {
  check(state, world().padded(), false, {});
}

void paddedHostAsTheServerChecksIt(benchmark::State& state) {
  check(state, world().padded(), false, {maximumHostExecutableSize, nullptr});
}

void hostAgainAsTheServerChecksIt(benchmark::State& state) {
  // The host was written a moment ago: remembered at once here, where the server would wait for
  // its file to be a second old.
  static VerifiedExecutables verified(32, std::chrono::nanoseconds(0));
  check(state, world().host(), true, {maximumHostExecutableSize, &verified});
}

BENCHMARK(hostFirstTime)->Unit(benchmark::kMillisecond);
BENCHMARK(paddedHostHashedWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(paddedHostAsTheServerChecksIt)->Unit(benchmark::kMillisecond);
BENCHMARK(hostAgainAsTheServerChecksIt)->Unit(benchmark::kMillisecond);

#ifdef VELLORAN_BRIDGE_SOCKET_PROBE

// Copies `from` to `to` with `size` bytes of other content after the program and the signature
// block of `signedCopy` (whose program is `from`) at the end.
void forgeBehindPadding(const fs::path& from, const fs::path& signedCopy, const fs::path& to,
                        std::uint64_t size) {
  const auto programSize = fs::file_size(from);
  const auto blockSize = fs::file_size(signedCopy) - programSize;
  std::vector<char> block(blockSize);
  std::ifstream in(signedCopy, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(programSize));
  in.read(block.data(), static_cast<std::streamsize>(blockSize));
  fs::copy_file(from, to);
  std::ofstream out(to, std::ios::binary | std::ios::app);
  const std::vector<char> chunk(1 << 20, 'x');
  for (auto left = size - programSize - blockSize; left > 0;) {
    const auto count = std::min<std::uint64_t>(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(count));
    left -= count;
  }
  out.write(block.data(), static_cast<std::streamsize>(blockSize));
}

// A bridge server with the real requirement, a signed host that connects on request, and a
// program for the peers that connect in a loop.
class Admission {
 public:
  Admission() {
    const World& made = world();
    host_ = made.folder() / "host-program";
    fs::copy_file(VELLORAN_BRIDGE_SOCKET_PROBE, host_);
    CodeSignature::signFile(host_, std::string(hostSigningIdentifier), made.team, made.certificate);
    flood_ = made.folder() / "flood-program";
    forgeBehindPadding(VELLORAN_BRIDGE_SOCKET_PROBE, host_, flood_,
                       maximumHostExecutableSize - (1 << 20));
    // The server remembers only a file that has stood unchanged for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    server_.emplace(URL::fileURL(socketPath()),
                    PeerRequirement(hostSigningIdentifier, "BENCHTEAM"));
    serving_.emplace(spawn(globalExecutor(), server_->run([](BrowserSession session) -> Task<void> {
      const auto reply = AppMessage::gains({});
      co_await session.sender.send(reply);
      while (co_await session.messages.next()) {
      }
    })));
    while (!fs::exists(socketPath())) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) std::abort();
    testsupport::spawnProgram(host_.string(), {"host-loop", socketPath()}, {}, [&] {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
    });
    ::close(input[0]);
    ::close(output[1]);
    toHost_ = input[1];
    fromHost_ = ::fdopen(output[0], "r");
    // Verified once, and remembered from then on.
    admitHost();
  }

  std::string socketPath() const { return (world().folder() / "bridge.sock").string(); }
  const fs::path& flood() const { return flood_; }

  // Has the host connect and waits until the server has admitted it and answered.
  bool admitHost() {
    char line[16];
    return ::write(toHost_, "go\n", 3) == 3 && std::fgets(line, sizeof line, fromHost_) != nullptr;
  }

 private:
  fs::path host_;
  fs::path flood_;
  std::optional<BridgeServer> server_;
  std::optional<TaskHandle<void>> serving_;
  int toHost_ = -1;
  FILE* fromHost_ = nullptr;
};

Admission& admission() {
  // Left to the end of the process, which ends the host with it.
  static auto* made = new Admission();
  return *made;
}

void signedHostAdmission(benchmark::State& state) {
  static double withoutPeers = 0;
  Admission& bridge = admission();
  const auto peers = state.range(0);
  const pid_t flood =
      peers == 0 ? -1
                 : testsupport::spawnProgram(bridge.flood().string(),
                                             {"flood", bridge.socketPath(), std::to_string(peers)});
  // Let the queue of checks fill up first.
  std::this_thread::sleep_for(std::chrono::milliseconds(peers == 0 ? 0 : 500));
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!bridge.admitHost()) state.SkipWithError("the host was not admitted");
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  const double each = elapsed.count() / static_cast<double>(state.iterations());
  if (peers == 0) withoutPeers = each;
  if (withoutPeers > 0) state.counters["vs_no_peers"] = each / withoutPeers;
  if (flood > 0) {
    ::kill(flood, SIGKILL);
    testsupport::waitForExit(flood);
  }
}

BENCHMARK(signedHostAdmission)
    ->Arg(0)
    ->Arg(16)
    ->Arg(200)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#endif

}  // namespace
}  // namespace velloran
