#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::bytes {

// Reads little-endian fields from a buffer, front to back. Every read checks what is left, so a
// length field can never take the cursor past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::span<const std::uint8_t>> take(std::size_t count) {
    if (count > bytes_.size()) return std::nullopt;
    auto taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }
  std::optional<std::uint64_t> littleEndian(std::size_t width) {
    const auto field = take(width);
    if (!field) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i) value = (value << 8) | (*field)[i - 1];
    return value;
  }
  std::optional<std::string> string(std::size_t count) {
    const auto field = take(count);
    if (!field) return std::nullopt;
    return std::string(field->begin(), field->end());
  }
  bool atEnd() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

class Writer {
 public:
  void append(std::span<const std::uint8_t> more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }
  void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void littleEndian(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Lower-case hexadecimal digits of the bytes.
std::string hex(std::span<const std::uint8_t> bytes);
// Exactly `out.size()` bytes written as hexadecimal digits of either case; false on anything else.
bool fromHex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace velloran::bytes
