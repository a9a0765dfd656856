#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velloran {

// An immutable run of bytes, shared rather than copied: copies and sub-ranges are cheap, which
// lets an I/O channel hand a writer "what is left to write" after every partial write without
// copying a large payload again each time.
class DispatchData {
 public:
  DispatchData() = default;
  // Takes over the bytes without copying them.
  explicit DispatchData(std::vector<std::uint8_t> bytes);
  static DispatchData copying(std::span<const std::uint8_t> bytes);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const;
  // The bytes from `offset` on, at most `length` of them; a range past the end is cut short.
  DispatchData subdata(std::size_t offset, std::size_t length) const;
  std::vector<std::uint8_t> toVector() const;
  // The bytes as a vector of their own: the storage itself, without a copy, when this is its
  // only holder and covers all of it; a copy otherwise. Leaves this empty.
  std::vector<std::uint8_t> takeVector() &&;
  // The storage itself when this is its only holder and covers all of it, none otherwise (then
  // nothing changes). For reusing a buffer once its bytes have served.
  std::optional<std::vector<std::uint8_t>> releaseStorage() &&;

  // Equal when the bytes are equal, wherever they are stored.
  friend bool operator==(const DispatchData& left, const DispatchData& right);

 private:
  // Never changed while shared: the bytes are immutable to every holder.
  std::shared_ptr<std::vector<std::uint8_t>> storage_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace velloran
