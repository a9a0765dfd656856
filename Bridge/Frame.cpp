#include "Bridge/Frame.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velloran {

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload) {
  const std::uint64_t length = payload.size();
  if (length > std::numeric_limits<std::uint32_t>::max()) throw BridgeError::frameTooLong(length);
  std::vector<std::uint8_t> framed;
  framed.reserve(payload.size() + 4);
  for (int shift = 0; shift < 32; shift += 8) {
    framed.push_back(static_cast<std::uint8_t>((length >> shift) & 0xFF));
  }
  framed.insert(framed.end(), payload.begin(), payload.end());
  return framed;
}

namespace detail {
namespace {

constexpr std::size_t kRetainedCapacity = 64 * 1024;

}  // namespace

void FrameBuffer::append(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  if (start_ > 0) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  const std::size_t needed = bytes_.size() + chunk.size();
  if (needed > bytes_.capacity() && bytes_.size() >= 4) {
    // A frame that arrives in many chunks gets room for the whole of it once its length is known,
    // rather than being copied to twice the size again and again as it grows.
    const std::uint64_t length = std::uint64_t{bytes_[0]} | std::uint64_t{bytes_[1]} << 8 |
                                 std::uint64_t{bytes_[2]} << 16 | std::uint64_t{bytes_[3]} << 24;
    if (length <= maximumLength_) bytes_.reserve(std::max<std::size_t>(needed, 4 + length));
  }
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
}

std::optional<std::vector<std::uint8_t>> FrameBuffer::takeFrame() {
  const auto available = bytes();
  if (available.size() < 4) return std::nullopt;
  // Unsigned all the way: FF FF FF FF is 4294967295, never -1.
  const std::uint64_t length = std::uint64_t{available[0]} | std::uint64_t{available[1]} << 8 |
                               std::uint64_t{available[2]} << 16 |
                               std::uint64_t{available[3]} << 24;
  if (length > maximumLength_) throw BridgeError::frameTooLong(length);
  if (available.size() - 4 < length) return std::nullopt;
  const auto payload = available.subspan(4, static_cast<std::size_t>(length));
  std::vector<std::uint8_t> result(payload.begin(), payload.end());
  start_ += 4 + static_cast<std::size_t>(length);
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
    // One large frame shouldn't pin its memory for the rest of the connection.
    if (bytes_.capacity() > kRetainedCapacity) bytes_.shrink_to_fit();
  }
  return result;
}

}  // namespace detail
}  // namespace velloran
