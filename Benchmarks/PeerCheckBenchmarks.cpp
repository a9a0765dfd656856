// What checking a peer's executable costs the app. Baseline: checking a host of realistic size
// (8 MiB) for the first time. Against it: a padded copy of the host (its own signature block after
// 128 MiB of content), checked as any caller checks it (the whole file hashed, as every peer check
// used to be) and as the bridge server checks it (refused by size, unread); and the same host
// checked again by the server, which remembers it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Bridge/BridgeServer.hpp"
#include "Bridge/PeerRequirement.hpp"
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
    const auto anchor = SecretKey::generate();
    const auto team = SecretKey::generate();
    const auto certificate = TeamCertificate::issue("BENCHTEAM", team.publicKey(), anchor);
    anchor.publicKey().writeFile(folder_.path() / "anchor.public");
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

}  // namespace
}  // namespace velloran
