#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Concurrency/Task.hpp"

namespace velloran {

// Every byte stream of the bridge carries frames: a 4-byte little-endian payload length, then the
// payload (one UTF-8 JSON message). Nothing else: no padding, terminator or checksum.

// The largest payload the app accepts in any frame from a host (8 MiB). Messages are small JSON
// documents; the bound keeps a damaged or hostile stream from making us buffer without end.
inline constexpr std::size_t maximumFrameLength = 8'388'608;

// The payload with its length in front. Throws BridgeError frameTooLong for a payload of 2^32
// bytes or more, whose length the 32-bit field can't carry.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload);

namespace detail {

// The bytes a frame reader has received and not yet handed out as frames.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t maximumLength) : maximumLength_(maximumLength) {}

  std::size_t maximumLength() const { return maximumLength_; }
  std::span<const std::uint8_t> bytes() const {
    return std::span<const std::uint8_t>(bytes_).subspan(start_);
  }
  bool isEmpty() const { return start_ == bytes_.size(); }

  void append(std::span<const std::uint8_t> chunk);
  // Takes one complete frame off the front, if one is there. A declared length above the maximum
  // throws BridgeError frameTooLong as soon as the length is buffered, and leaves the bytes as
  // they are.
  std::optional<std::vector<std::uint8_t>> takeFrame();

 private:
  // Bytes before `start_` have been handed out already; they are dropped when the next chunk
  // arrives, so a chunk holding many frames isn't shifted once per frame.
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
  std::size_t maximumLength_;
};

}  // namespace detail

// An upstream of byte chunks: `co_await chunks.next()` gives the next chunk (any length, possibly
// empty), none at the end of input, or throws the upstream's error. The chunk stream that a
// channel reads into is one.
template <class Chunks>
concept ChunkSource = requires(Chunks& chunks) {
  chunks.next();
};

// A chunk source that wants to know how many bytes its reader holds (received and not yet handed
// out as frames): it is told after every change, and may throw to end the reading.
template <class Chunks>
concept HoldingChunkSource = ChunkSource<Chunks> && requires(Chunks& chunks, std::size_t bytes) {
  chunks.held(bytes);
};

// Reads frames from a stream of byte chunks. The chunks need not match frame boundaries: one
// frame may span many chunks and one chunk may hold several frames. One task owns a reader and
// calls `next()` one call at a time; after a clean end or a failure the owner stops reading.
//
//   FrameReader reader(std::move(chunkStream), maximumFrameLength);
//   while (auto payload = co_await reader.next()) handle(*payload);
template <ChunkSource Chunks>
class FrameReader {
 public:
  FrameReader(Chunks chunks, std::size_t maximumLength)
      : chunks_(std::move(chunks)), buffer_(maximumLength) {}

  // The next payload, or none when the input ended cleanly between frames. Throws BridgeError
  // frameTooLong or truncatedFrame, or the upstream's own error unchanged. Frames complete in the
  // buffer come out before anything more is awaited.
  Task<std::optional<std::vector<std::uint8_t>>> next() {
    while (true) {
      if (auto payload = nextFrame()) co_return payload;
      auto chunk = co_await chunks_.next();
      if (!chunk) {
        if (buffer_.isEmpty()) co_return std::nullopt;
        throw BridgeError::truncatedFrame();
      }
      buffer_.append(std::span<const std::uint8_t>(*chunk));
      reportHeld();
    }
  }

  // Takes one complete frame off the front of the buffer, if one is there; never waits. Throws
  // BridgeError frameTooLong.
  std::optional<std::vector<std::uint8_t>> nextFrame() {
    auto payload = buffer_.takeFrame();
    if (payload) reportHeld();
    return payload;
  }

  // The bytes received and not yet returned as a frame.
  std::span<const std::uint8_t> buffer() const { return buffer_.bytes(); }
  std::size_t maximumLength() const { return buffer_.maximumLength(); }

 private:
  void reportHeld() {
    if constexpr (HoldingChunkSource<Chunks>) chunks_.held(buffer_.bytes().size());
  }

  Chunks chunks_;
  detail::FrameBuffer buffer_;
};

}  // namespace velloran
