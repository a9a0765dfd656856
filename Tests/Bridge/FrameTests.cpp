/*
 * Checks framing. frame puts a 4-byte little-endian length in front of a payload, and FrameReader
 * rebuilds payloads from any chunking of an upstream source. The reader ends cleanly only at a
 * frame boundary. ScriptedChunks stands in for the upstream: it hands out fixed chunks, then an
 * end or a failure, and counts each pull. One test wraps an AsyncThrowingStream instead, the kind
 * of chunk stream a channel produces. readAll drives next() on a RunLoop with blockOn until it
 * yields nothing or throws a BridgeError, collecting both into an Outcome. nextFrame and buffer()
 * let tests see what the reader holds without pulling.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/Frame.hpp"
#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Tests/Bridge/ReadyChunk.hpp"

namespace velloran {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Least significant byte first: 3 becomes 03 00 00 00.
Bytes lengthField(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes result;
  for (const auto& part : parts) result.insert(result.end(), part.begin(), part.end());
  return result;
}

// An upstream that hands out a fixed list of chunks, then the end of input or a failure, and
// counts how often it was asked.
class ScriptedChunks {
 public:
  ScriptedChunks(std::vector<Bytes> chunks, std::optional<BridgeError> failure,
                 std::shared_ptr<int> pulls)
      : chunks_(std::move(chunks)), failure_(std::move(failure)), pulls_(std::move(pulls)) {}

  using Ready = velloran::testing::ReadyChunk;

  // Every call counts as a pull. After the list runs out, each call repeats the same end or
  // failure.
  Ready next() {
    ++*pulls_;
    if (index_ < chunks_.size()) return {chunks_[index_++], std::nullopt};
    return {std::nullopt, failure_};
  }

 private:
  std::vector<Bytes> chunks_;
  std::size_t index_ = 0;
  std::optional<BridgeError> failure_;
  std::shared_ptr<int> pulls_;
};

// Everything a reader gives until it ends: the payloads, then a failure or (none) a clean end.
struct Outcome {
  std::vector<Bytes> payloads;
  std::optional<BridgeError> failure;
};

// Each call uses a fresh RunLoop and blocks until next() completes.
template <class Chunks>
Outcome readAll(FrameReader<Chunks>& reader) {
  const auto loop = RunLoop::make();
  Outcome outcome;
  try {
    while (auto payload = blockOn(loop, reader.next())) outcome.payloads.push_back(*payload);
  } catch (const BridgeError& error) {
    outcome.failure = error;
  }
  return outcome;
}

// The pull counter is made here and discarded, for tests that don't count pulls.
Outcome readAll(std::vector<Bytes> chunks, std::size_t maximumLength = maximumFrameLength,
                std::optional<BridgeError> failure = std::nullopt) {
  FrameReader reader(ScriptedChunks(std::move(chunks), std::move(failure), std::make_shared<int>()),
                     maximumLength);
  return readAll(reader);
}

TEST(FrameTest, PutsTheLittleEndianLengthInFront) {
  EXPECT_EQ(frame(bytes("abc")), (Bytes{0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));
  EXPECT_EQ(frame(Bytes{}), (Bytes{0x00, 0x00, 0x00, 0x00}));
  // 0x010203 is 66051 bytes, so the length field reads 03 02 01 00.
  const Bytes payload(0x010203, 0x5A);
  const auto framed = frame(payload);
  ASSERT_EQ(framed.size(), payload.size() + 4);
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x03, 0x02, 0x01, 0x00}));
  EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), payload);
}

TEST(FrameReaderTest, ReassemblesFramesWhateverTheChunks) {
  const Bytes abc = frame(bytes("abc"));
  const Bytes empty = frame(Bytes{});
  const Bytes hello = frame(bytes(R"({"type":"hello","protocol":1})"));
  const Bytes all = concat({abc, empty, hello});
  std::vector<Bytes> oneByteEach;
  // One chunk per byte splits every length field and payload.
  for (const auto byte : all) oneByteEach.push_back({byte});
  const std::vector<Bytes> expected{bytes("abc"), Bytes{},
                                    bytes(R"({"type":"hello","protocol":1})")};

  // Each case carries the same bytes in different chunkings, so all must give the same three
  // payloads, including the empty one.
  const struct {
    const char* name;
    std::vector<Bytes> chunks;
  } cases[] = {
      {"each frame in its own chunk", {abc, empty, hello}},
      {"all frames in one chunk", {all}},
      {"one byte per chunk", oneByteEach},
      {"a length split 1 + 3",
       {Bytes(abc.begin(), abc.begin() + 1), Bytes(abc.begin() + 1, abc.end()), empty, hello}},
      {"empty chunks in between",
       {{}, Bytes(all.begin(), all.begin() + 5), {}, {}, Bytes(all.begin() + 5, all.end()), {}}},
      {"a frame's end and the next frame's start in one chunk",
       {Bytes(all.begin(), all.begin() + 6), Bytes(all.begin() + 6, all.begin() + 12),
        Bytes(all.begin() + 12, all.end())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = readAll(c.chunks);
    EXPECT_EQ(outcome.payloads, expected);
    // The streamed message is built only when the check fails, so failure is dereferenced only
    // when it holds an error.
    EXPECT_FALSE(outcome.failure) << outcome.failure->description();
  }
}

TEST(FrameReaderTest, FailsWhenTheInputEndsInsideAFrame) {
  const Bytes abc = frame(bytes("abc"));
  const struct {
    const char* name;
    std::vector<Bytes> chunks;
    // Frames counts the payloads handed out before the truncation is reported.
    std::size_t frames;
  } cases[] = {
      {"1 byte of a length", {{0x03}}, 0},
      {"2 bytes of a length", {{0x03, 0x00}}, 0},
      {"3 bytes of a length", {{0x03, 0x00, 0x00}}, 0},
      {"a length only", {{0x03, 0x00, 0x00, 0x00}}, 0},
      {"inside a payload", {Bytes(abc.begin(), abc.end() - 1)}, 0},
      {"inside the second frame", {abc, Bytes(abc.begin(), abc.begin() + 5)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = readAll(c.chunks);
    EXPECT_EQ(outcome.payloads.size(), c.frames);
    EXPECT_EQ(outcome.failure, BridgeError::truncatedFrame());
  }
  // Input that ends exactly after a frame, or before any byte, ends cleanly.
  EXPECT_FALSE(readAll({abc}).failure);
  // No chunks at all is a clean end with no payloads.
  EXPECT_FALSE(readAll({}).failure);
  EXPECT_TRUE(readAll({}).payloads.empty());
}

TEST(FrameReaderTest, PassesAnUpstreamFailureOnUnchanged) {
  const auto reset = BridgeError::system("Reading", ECONNRESET);
  const Bytes abc = frame(bytes("abc"));
  // The three cases are: no chunks, one whole frame, and a whole frame followed by 2 bytes of
  // another length. Each time the upstream's error is reported rather than a truncation.
  for (const auto& chunks : {std::vector<Bytes>{}, std::vector<Bytes>{abc},
                             std::vector<Bytes>{abc, Bytes(abc.begin(), abc.begin() + 2)}}) {
    const auto outcome = readAll(chunks, maximumFrameLength, reset);
    EXPECT_EQ(outcome.payloads.size(), chunks.empty() ? 0u : 1u);
    EXPECT_EQ(outcome.failure, reset);
  }
}

TEST(FrameReaderTest, AcceptsTheMaximumLengthAndRejectsOneMoreAtOnce) {
  // A small maximum lets the whole payload of the longest frame arrive cheaply.
  const Bytes longest(16, 0x41);
  // A length equal to the maximum is accepted; 17 against a maximum of 16 is rejected.
  EXPECT_EQ(readAll({frame(longest)}, 16).payloads, std::vector<Bytes>{longest});
  EXPECT_EQ(readAll({frame(Bytes(17, 0x41))}, 16).failure, BridgeError::frameTooLong(17));

  // With the app's maximum, only the length field is sent: an accepted length makes the reader
  // wait for its payload, so the input ending then is a truncation.
  EXPECT_EQ(readAll({lengthField(8'388'608)}).failure, BridgeError::truncatedFrame());

  // One byte over fails as soon as the length is in, before the payload is even asked for; the
  // length stays in the buffer.
  const auto pulls = std::make_shared<int>();
  // The app's limit lies between these: 8,388,608 was accepted above, and 8,388,609 is rejected
  // here.
  FrameReader reader(
      ScriptedChunks({lengthField(8'388'609), Bytes(100, 0x41)}, std::nullopt, pulls),
      maximumFrameLength);
  EXPECT_EQ(readAll(reader).failure, BridgeError::frameTooLong(8'388'609));
  // One pull: only the chunk with the length was asked for; the 100-byte chunk never was.
  EXPECT_EQ(*pulls, 1);
  EXPECT_EQ(reader.buffer().size(), 4u);
  // nextFrame works on the buffer alone, so the kept length throws again and stays buffered.
  EXPECT_THROW(reader.nextFrame(), BridgeError);
  EXPECT_EQ(reader.buffer().size(), 4u);
}

TEST(FrameReaderTest, ReadsTheLengthWithoutSign) {
  // Read unsigned, all ones is 4294967295, not -1. A high bit in the last byte gives 2^31.
  EXPECT_EQ(readAll({{0xFF, 0xFF, 0xFF, 0xFF}}).failure, BridgeError::frameTooLong(4294967295u));
  EXPECT_EQ(readAll({{0x00, 0x00, 0x00, 0x80}}).failure, BridgeError::frameTooLong(2147483648u));
}

TEST(FrameReaderTest, HandsOutBufferedFramesBeforeAskingForMore) {
  const auto pulls = std::make_shared<int>();
  // One chunk holds two whole frames and the first byte of a third length.
  FrameReader reader(ScriptedChunks({concat({frame(bytes("a")), frame(bytes("b")), Bytes{0x01}})},
                                    std::nullopt, pulls),
                     maximumFrameLength);
  const auto loop = RunLoop::make();
  EXPECT_EQ(blockOn(loop, reader.next()), bytes("a"));
  EXPECT_EQ(blockOn(loop, reader.next()), bytes("b"));
  EXPECT_EQ(*pulls, 1);
  // The partial length of the next frame is all that is left.
  EXPECT_EQ(reader.buffer().size(), 1u);
  // nextFrame returns empty while the buffer lacks a whole frame, without pulling more.
  EXPECT_FALSE(reader.nextFrame());
}

TEST(FrameReaderTest, ReadsTheChunkStreamOfAChannel) {
  auto [stream, producer] = AsyncThrowingStream<Bytes>::makeStream();
  const Bytes abc = frame(bytes("abc"));
  producer.yield(Bytes(abc.begin(), abc.begin() + 2));
  producer.yield(Bytes(abc.begin() + 2, abc.end()));
  producer.yield(frame(Bytes{}));
  // One byte of a further length precedes the failure, and the failure is what gets reported, not
  // a truncation.
  producer.yield(Bytes{0x07});
  producer.finish(BridgeError::system("Reading", EIO));

  FrameReader reader(std::move(stream), maximumFrameLength);
  const auto outcome = readAll(reader);
  EXPECT_EQ(outcome.payloads, (std::vector<Bytes>{bytes("abc"), Bytes{}}));
  EXPECT_EQ(outcome.failure, BridgeError::system("Reading", EIO));
}

}  // namespace
}  // namespace velloran
