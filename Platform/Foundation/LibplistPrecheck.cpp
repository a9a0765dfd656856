#include "Platform/Foundation/LibplistPrecheck.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran {
namespace {

// The binary format: "bplist00", the objects, a table of their offsets and a trailer of 32 bytes
// (6 unused, the width of an offset, the width of a reference, then the number of objects, the
// top object and the offset table's position as 64-bit numbers). Containers are an array (0xA),
// a set (0xC) or a dictionary (0xD) in the marker's high half; the low half is the number of
// entries, or 0xF with an integer object (0x1, width 2^n) of the number following. Then come
// the references: one per entry, two per dictionary entry (all keys first, then all values).
constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

// libplist keeps the last eight bytes of a longer number.
std::uint64_t bigEndian(const std::uint8_t* bytes, std::uint64_t width) {
  if (width > 8) {
    bytes += width - 8;
    width = 8;
  }
  std::uint64_t value = 0;
  for (std::uint64_t index = 0; index < width; ++index) value = (value << 8) | bytes[index];
  return value;
}

class BinaryLayout {
 public:
  // The references of one object: none for anything but a container.
  struct References {
    std::uint64_t position = 0;
    std::uint64_t count = 0;
    // How many of them, at the start, are a dictionary's keys.
    std::uint64_t keys = 0;
  };

  // None when the trailer is not one libplist accepts.
  static std::optional<BinaryLayout> of(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kBinaryMagic.size() + kTrailerSize) return std::nullopt;
    const std::uint8_t* trailer = bytes.data() + bytes.size() - kTrailerSize;
    BinaryLayout layout(bytes);
    layout.offsetWidth_ = trailer[6];
    layout.referenceWidth_ = trailer[7];
    layout.objectCount_ = bigEndian(trailer + 8, 8);
    layout.top_ = bigEndian(trailer + 16, 8);
    layout.table_ = bigEndian(trailer + 24, 8);
    const std::uint64_t tableEnd = bytes.size() - kTrailerSize;
    if (layout.objectCount_ == 0 || layout.offsetWidth_ == 0 || layout.referenceWidth_ == 0 ||
        layout.top_ >= layout.objectCount_ || layout.table_ < kBinaryMagic.size() ||
        layout.table_ >= tableEnd ||
        layout.objectCount_ > (tableEnd - layout.table_) / layout.offsetWidth_) {
      return std::nullopt;
    }
    return layout;
  }

  std::uint64_t objectCount() const { return objectCount_; }
  std::uint64_t top() const { return top_; }

  // None when the object or its references lie outside the objects (before the offset table).
  std::optional<References> references(std::uint64_t object) const {
    const std::uint64_t offset = offsetOf(object);
    if (offset >= table_) return std::nullopt;
    const std::uint8_t marker = bytes_[offset];
    const int kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return References{};
    const auto entries = this->entries(offset);
    if (!entries) return std::nullopt;
    const auto [position, count] = *entries;
    const std::uint64_t perEntry = kind == 0xD ? 2 : 1;
    if (count > (table_ - position) / (referenceWidth_ * perEntry)) return std::nullopt;
    return References{position, count * perEntry, kind == 0xD ? count : 0};
  }

  // Whether the object may be a dictionary key: a text (ASCII or UTF-16) within the objects
  // without a NUL character. libplist refuses other keys, and aborts the process when it hands
  // out a key with a NUL.
  bool isKeyText(std::uint64_t object) const {
    const auto text = this->text(object);
    if (!text) return false;
    const auto [position, count, width] = *text;
    for (std::uint64_t index = 0; index < count; ++index) {
      const std::uint8_t* unit = bytes_.data() + position + index * width;
      if (unit[0] == 0 && (width == 1 || unit[1] == 0)) return false;
    }
    return true;
  }

  // The bytes that libplist allocates for the payload of an object that is not a container: a
  // copy of a data value's bytes, of an ASCII text's with a NUL after them, and four bytes per
  // unit (and a NUL) for a UTF-16 text, which it converts in a buffer of that size. None when the
  // payload runs past the objects; libplist refuses such a list.
  std::optional<std::uint64_t> payload(std::uint64_t object) const {
    const std::uint64_t offset = offsetOf(object);
    if (offset >= table_) return std::nullopt;
    const int kind = bytes_[offset] >> 4;
    if (kind == 0x5 || kind == 0x6) {
      const auto text = this->text(object);
      if (!text) return std::nullopt;
      return kind == 0x5 ? text->count + 1 : 4 * (text->count + 1);
    }
    if (kind != 0x4) return 0;
    const auto entries = this->entries(offset);
    if (!entries || entries->second > table_ - entries->first) return std::nullopt;
    return entries->second;
  }

  // The object that the reference at `index` of `references` names; none outside the objects.
  std::optional<std::uint64_t> referenced(const References& references, std::uint64_t index) const {
    const std::uint64_t object =
        bigEndian(bytes_.data() + references.position + index * referenceWidth_, referenceWidth_);
    if (object >= objectCount_) return std::nullopt;
    return object;
  }

 private:
  explicit BinaryLayout(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t offsetOf(std::uint64_t object) const {
    return bigEndian(bytes_.data() + table_ + object * offsetWidth_, offsetWidth_);
  }

  struct Text {
    std::uint64_t position;
    std::uint64_t count;
    std::uint64_t width;
  };

  // The units of a text object (ASCII or UTF-16); none for another kind of object, or a text
  // that runs past the objects.
  std::optional<Text> text(std::uint64_t object) const {
    const std::uint64_t offset = offsetOf(object);
    if (offset >= table_) return std::nullopt;
    const int kind = bytes_[offset] >> 4;
    if (kind != 0x5 && kind != 0x6) return std::nullopt;
    const auto entries = this->entries(offset);
    if (!entries) return std::nullopt;
    const auto [position, count] = *entries;
    const std::uint64_t width = kind == 0x5 ? 1 : 2;
    if (count > (table_ - position) / width) return std::nullopt;
    return Text{position, count, width};
  }

  // Where the contents of the object at `offset` start and how many entries (units of a text,
  // items, pairs) it has; none when that runs past the objects.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> entries(std::uint64_t offset) const {
    std::uint64_t count = bytes_[offset] & 0x0F;
    std::uint64_t position = offset + 1;
    if (count == 0x0F) {
      if (position >= table_ || (bytes_[position] >> 4) != 0x1) return std::nullopt;
      const std::uint64_t width = std::uint64_t{1} << (bytes_[position] & 0x0F);
      ++position;
      if (width > table_ - position) return std::nullopt;
      count = bigEndian(bytes_.data() + position, width);
      position += width;
    }
    return std::pair(position, count);
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t offsetWidth_ = 0;
  std::uint64_t referenceWidth_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t table_ = 0;
};

// A depth-first walk from the top object that visits each object once and remembers, for each
// one done, its height (how many levels its deepest value lies below it), how many values it
// reads out as and how many bytes libplist allocates for them, counting every reference anew.
bool binaryNestsWithin(std::span<const std::uint8_t> bytes, int maximumDepth) {
  const auto layout = BinaryLayout::of(bytes);
  if (!layout) return false;
  // Going past either limit takes sharing: refused. Counts stop there, so they fit in 32 bits.
  constexpr std::uint64_t kCountLimit = std::numeric_limits<std::uint32_t>::max() - 1;
  const std::uint64_t valueLimit = std::min(kLibplistValuesPerByte * bytes.size(), kCountLimit);
  const std::uint64_t byteLimit = std::min(kLibplistBytesPerByte * bytes.size(), kCountLimit);
  constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint32_t kOnPath = kUnseen - 1;
  struct Done {
    std::uint32_t height = kUnseen;
    std::uint32_t values = 0;
    std::uint32_t bytes = 0;
  };
  std::vector<Done> done(layout->objectCount());
  // Whether an object is a key libplist takes, found on its first use as a key: a text shared by
  // many entries is read once.
  enum class Key : std::uint8_t { unknown, usable, refused };
  std::vector<Key> keys(layout->objectCount(), Key::unknown);

  struct Frame {
    std::uint64_t object;
    BinaryLayout::References references;
    std::uint64_t next = 0;
    std::uint32_t height = 0;
    std::uint64_t values = 1;
    std::uint64_t bytes = 1;
  };
  std::vector<Frame> path;
  // Takes a finished object into the container at the end of the path.
  const auto absorb = [&](std::uint64_t object) {
    Frame& parent = path.back();
    parent.height = std::max(parent.height, done[object].height + 1);
    parent.values += done[object].values;
    parent.bytes += done[object].bytes;
    return parent.values <= valueLimit && parent.bytes <= byteLimit;
  };
  // Starts on an object not seen before, `depth` levels below the top; false when it is refused.
  // A container goes on the path; anything else is done at once.
  const auto enter = [&](std::uint64_t object, std::size_t depth) {
    if (depth > static_cast<std::size_t>(maximumDepth)) return false;
    const auto references = layout->references(object);
    if (!references) return false;
    if (references->count == 0) {
      const auto payload = layout->payload(object);
      if (!payload || *payload >= byteLimit) return false;
      done[object] = {0, 1, static_cast<std::uint32_t>(1 + *payload)};
      return path.empty() || absorb(object);
    }
    done[object].height = kOnPath;
    path.push_back(Frame{object, *references});
    return true;
  };
  const auto isUsableKey = [&](std::uint64_t object) {
    if (keys[object] == Key::unknown) {
      keys[object] = layout->isKeyText(object) ? Key::usable : Key::refused;
    }
    return keys[object] == Key::usable;
  };

  if (maximumDepth < 0 || !enter(layout->top(), 0)) return false;
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next == frame.references.count) {
      done[frame.object] = {frame.height, static_cast<std::uint32_t>(frame.values),
                            static_cast<std::uint32_t>(frame.bytes)};
      const std::uint64_t object = frame.object;
      path.pop_back();
      if (!path.empty() && !absorb(object)) return false;
      continue;
    }
    const bool isKey = frame.next < frame.references.keys;
    const auto child = layout->referenced(frame.references, frame.next++);
    if (!child || done[*child].height == kOnPath) return false;
    if (isKey && !isUsableKey(*child)) return false;
    if (done[*child].height == kUnseen) {
      if (!enter(*child, path.size())) return false;
    } else if (!absorb(*child)) {
      return false;
    }
  }
  return done[layout->top()].height <= static_cast<std::uint32_t>(maximumDepth);
}

// The position of the first of `stops` at or after `from`, passing over text in double quotes as
// libplist's reader does inside tags; npos when there is none or a quote is not closed.
std::size_t findOutsideQuotes(std::string_view text, std::size_t from, std::string_view stops) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] == '"') {
      at = text.find('"', at + 1);
      if (at == std::string_view::npos) return at;
    } else if (stops.find(text[at]) != std::string_view::npos) {
      return at;
    }
  }
  return std::string_view::npos;
}

// The position just after the first `end` at or after `from` (outside double quotes when
// `quoted`); npos when there is none.
std::size_t after(std::string_view text, std::size_t from, std::string_view end, bool quoted) {
  if (!quoted) {
    const std::size_t found = text.find(end, from);
    return found == std::string_view::npos ? found : found + end.size();
  }
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text.substr(at).starts_with(end)) return at + end.size();
    if (quoted && text[at] == '"') {
      at = text.find('"', at + 1);
      if (at == std::string_view::npos) return at;
    }
  }
  return std::string_view::npos;
}

// Every "<" starts markup for libplist's reader: text outside elements is an error to it and
// text inside a value element ends at the next "<", so everything between is passed over.
// Comments and character data are passed over too (libplist reads them inside values and
// refuses character data between elements). Only <array> and <dict> open a level, and an empty
// one at the top: libplist takes it as the container of whatever follows, which nothing can close.
bool xmlNestsWithin(std::string_view text, int maximumDepth) {
  if (text.find('\0') != std::string_view::npos) return false;
  struct Level {
    bool isDictionary;
    std::size_t keys = 0;
  };
  std::vector<Level> open;
  bool sawValue = false;
  std::size_t at = 0;
  for (;;) {
    at = text.find('<', at);
    if (at == std::string_view::npos) return true;
    const std::string_view markup = text.substr(at + 1);
    if (markup.starts_with("!--")) {
      at = after(text, at + 4, "-->", false);
    } else if (markup.starts_with("![CDATA[")) {
      at = after(text, at + 9, "]]>", false);
    } else if (markup.starts_with("?")) {
      // libplist looks for the end from the "?" on, so "<?>" is a whole instruction.
      at = after(text, at + 1, "?>", true);
    } else if (markup.starts_with("!DOCTYPE")) {
      // Up to ">", or past an internal subset in brackets up to "]>".
      at = findOutsideQuotes(text, at + 9, "[>");
      if (at != std::string_view::npos) {
        at = text[at] == '>' ? at + 1 : after(text, at + 1, "]>", true);
      }
    } else if (markup.starts_with("!")) {
      return false;
    } else {
      const std::size_t nameEnd = text.find_first_of(" \r\n\t<>", at + 1);
      if (nameEnd == std::string_view::npos) return false;
      const std::size_t close =
          text[nameEnd] == '>' ? nameEnd : findOutsideQuotes(text, nameEnd, "<>");
      if (close == std::string_view::npos || text[close] == '<') return false;
      std::string_view name = text.substr(at + 1, nameEnd - at - 1);
      const bool empty = text[close - 1] == '/';
      if (empty && name.ends_with('/')) name.remove_suffix(1);
      at = close + 1;
      if (name == "/array" || name == "/dict") {
        if (open.empty()) return false;
        open.pop_back();
      } else if (!name.starts_with('/') && name != "plist") {
        // A value, at the level of the containers open around it.
        if (open.size() > static_cast<std::size_t>(maximumDepth)) return false;
        if (name == "key" && !open.empty() && open.back().isDictionary &&
            ++open.back().keys > kLibplistKeysPerXMLDictionary) {
          return false;
        }
        if ((!empty || !sawValue) && (name == "array" || name == "dict")) {
          open.push_back(Level{name == "dict"});
        }
        sawValue = true;
      }
    }
    if (at == std::string_view::npos) return false;
  }
}

}  // namespace

bool isSafeForLibplist(std::span<const std::uint8_t> bytes, int maximumDepth) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with(kBinaryMagic)) return binaryNestsWithin(bytes, maximumDepth);
  return xmlNestsWithin(text, maximumDepth);
}

}  // namespace velloran
