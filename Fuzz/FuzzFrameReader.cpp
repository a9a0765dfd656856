// Feeds the input to a frame reader in chunks of varying sizes (empty ones included) and checks
// it against a plain reading of the whole input: the same payloads in the same order, and the
// same ending (clean, truncated, too long, or the upstream's own failure).
//
// Input: one byte choosing the maximum length, one byte seeding the chunk sizes (its top bit
// makes the upstream fail at the end instead of ending cleanly), then the stream itself.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/Frame.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Tests/Bridge/ReadyChunk.hpp"

namespace {

using velloran::BridgeError;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxima[] = {0, 1, 3, 64, 4096, velloran::maximumFrameLength};

struct Outcome {
  std::vector<Bytes> payloads;
  std::optional<BridgeError> failure;
};

// Hands out the stream in pieces whose sizes come from a small generator, then ends or fails.
class Chunks {
 public:
  Chunks(std::span<const std::uint8_t> stream, std::uint8_t seed,
         std::optional<BridgeError> failure)
      : stream_(stream), state_(seed | 1u), failure_(std::move(failure)) {}

  using Ready = velloran::testing::ReadyChunk;

  Ready next() {
    if (offset_ == stream_.size()) return {std::nullopt, failure_};
    state_ = state_ * 1103515245u + 12345u;
    const std::uint32_t pick = (state_ >> 16) % 8;
    // Mostly small pieces, sometimes nothing, sometimes all that is left.
    std::size_t size = pick == 0 ? 0 : pick == 7 ? stream_.size() - offset_ : (state_ >> 20) % 9;
    if (size > stream_.size() - offset_) size = stream_.size() - offset_;
    const auto piece = stream_.subspan(offset_, size);
    offset_ += size;
    return {Bytes(piece.begin(), piece.end()), std::nullopt};
  }

 private:
  std::span<const std::uint8_t> stream_;
  std::size_t offset_ = 0;
  std::uint32_t state_;
  std::optional<BridgeError> failure_;
};

Outcome expectedOutcome(std::span<const std::uint8_t> stream, std::size_t maximum,
                        const std::optional<BridgeError>& upstreamFailure) {
  Outcome outcome;
  std::size_t offset = 0;
  while (stream.size() - offset >= 4) {
    const std::uint64_t length =
        std::uint64_t{stream[offset]} | std::uint64_t{stream[offset + 1]} << 8 |
        std::uint64_t{stream[offset + 2]} << 16 | std::uint64_t{stream[offset + 3]} << 24;
    if (length > maximum) {
      outcome.failure = BridgeError::frameTooLong(length);
      return outcome;
    }
    if (stream.size() - offset - 4 < length) break;
    const auto payload = stream.subspan(offset + 4, length);
    outcome.payloads.emplace_back(payload.begin(), payload.end());
    offset += 4 + length;
  }
  if (upstreamFailure) {
    outcome.failure = upstreamFailure;
  } else if (offset != stream.size()) {
    outcome.failure = BridgeError::truncatedFrame();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t maximum = kMaxima[data[0] % std::size(kMaxima)];
  const std::uint8_t seed = data[1];
  const auto stream = std::span<const std::uint8_t>(data + 2, size - 2);
  std::optional<BridgeError> upstreamFailure;
  if (seed & 0x80) upstreamFailure = BridgeError::system("Reading", ECONNRESET);

  velloran::FrameReader reader(Chunks(stream, seed, upstreamFailure), maximum);
  const auto loop = velloran::RunLoop::make();
  Outcome actual;
  try {
    while (auto payload = velloran::blockOn(loop, reader.next())) {
      actual.payloads.push_back(std::move(*payload));
    }
  } catch (const BridgeError& error) {
    actual.failure = error;
  }

  const Outcome expected = expectedOutcome(stream, maximum, upstreamFailure);
  if (actual.payloads != expected.payloads || actual.failure != expected.failure) std::abort();
  return 0;
}
