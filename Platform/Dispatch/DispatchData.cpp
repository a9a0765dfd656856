/*
 * Holds bytes as a window, made of an offset and a size, on a shared vector. Sub-ranges share the
 * vector and only move the window. An empty value never holds storage. The vector is handed back
 * without a copy only when one holder's window covers it all.
 */
#include "Platform/Dispatch/DispatchData.hpp"

#include <algorithm>

namespace velloran {

DispatchData::DispatchData(std::vector<std::uint8_t> bytes) {
  // An empty input leaves `storage_` null, so no empty value keeps a vector alive.
  if (bytes.empty()) return;
  size_ = bytes.size();
  storage_ = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
}

DispatchData DispatchData::copying(std::span<const std::uint8_t> bytes) {
  return DispatchData(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::span<const std::uint8_t> DispatchData::bytes() const {
  if (!storage_) return {};
  return std::span<const std::uint8_t>(*storage_).subspan(offset_, size_);
}

DispatchData DispatchData::subdata(std::size_t offset, std::size_t length) const {
  DispatchData part;
  // Example: with size 10, subdata(7, 5) gets size 3, starting 7 bytes into this window. An offset
  // of 10 or more, or a length of 0, returns an empty value with no storage.
  if (offset >= size_) return part;
  part.size_ = std::min(length, size_ - offset);
  if (part.size_ == 0) return part;
  part.storage_ = storage_;
  part.offset_ = offset_ + offset;
  return part;
}

std::vector<std::uint8_t> DispatchData::toVector() const {
  const auto view = bytes();
  return {view.begin(), view.end()};
}

std::optional<std::vector<std::uint8_t>> DispatchData::releaseStorage() && {
  // A use count of 1 means no other DispatchData shares the vector. The window must start at 0 and
  // span the whole vector.
  if (!storage_ || storage_.use_count() != 1 || offset_ != 0 || size_ != storage_->size()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes = std::move(*storage_);
  *this = DispatchData();
  return bytes;
}

std::vector<std::uint8_t> DispatchData::takeVector() && {
  auto bytes = std::move(*this).releaseStorage();
  // Otherwise the bytes are copied, and this value is still emptied.
  if (bytes) return std::move(*bytes);
  auto copy = toVector();
  *this = DispatchData();
  return copy;
}

bool operator==(const DispatchData& left, const DispatchData& right) {
  return std::ranges::equal(left.bytes(), right.bytes());
}

}  // namespace velloran
