#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Binary and XML property lists made by hand, for shapes that libplist's writer can't make
// (nesting beyond the limit, objects that refer to themselves) or makes slowly (large
// dictionaries).
namespace velloran::handmade {

// The bytes of a list made here, as the readers take them.
inline std::span<const std::uint8_t> bytesOf(const std::string& list) {
  return {reinterpret_cast<const std::uint8_t*>(list.data()), list.size()};
}

inline void appendBigEndian(std::string& out, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// The marker of an object of the binary format: its kind (0x50 ASCII text, 0xA0 array, 0xD0
// dictionary) and its number of entries.
inline std::string marker(std::uint8_t kind, std::size_t entries) {
  if (entries < 15) return std::string(1, static_cast<char>(kind | entries));
  std::string out = {static_cast<char>(kind | 0x0F), static_cast<char>(0x13)};
  appendBigEndian(out, entries, 8);
  return out;
}

// An array's or dictionary's object with the given references, each four bytes wide.
inline std::string container(std::uint8_t kind, std::size_t entries,
                             const std::vector<std::uint32_t>& references) {
  std::string object = marker(kind, entries);
  for (const std::uint32_t reference : references) appendBigEndian(object, reference, 4);
  return object;
}

inline std::string array(const std::vector<std::uint32_t>& items) {
  return container(0xA0, items.size(), items);
}

// A dictionary of one entry.
inline std::string dictionary(std::uint32_t key, std::uint32_t value) {
  return container(0xD0, 1, {key, value});
}

inline std::string text(const std::string& ascii) {
  return marker(0x50, ascii.size()) + ascii;
}

inline std::string data(std::size_t size) {
  return marker(0x40, size) + std::string(size, '*');
}

// A UTF-16 text of `units` times U+4E00, which is three bytes in UTF-8.
inline std::string utf16(std::size_t units) {
  std::string object = marker(0x60, units);
  for (std::size_t unit = 0; unit < units; ++unit) object.append("\x4E\x00", 2);
  return object;
}

inline std::string integer(std::uint64_t value) {
  std::string object(1, static_cast<char>(0x13));
  appendBigEndian(object, value, 8);
  return object;
}

// A binary property list of these objects, the first at the top.
inline std::string binary(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const std::uint64_t table = out.size();
  for (const std::uint64_t offset : offsets) appendBigEndian(out, offset, 4);
  out += std::string(6, '\0');
  out.push_back(4);  // the width of an offset
  out.push_back(4);  // the width of a reference
  appendBigEndian(out, objects.size(), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

// {"appVolumes": [[[…]]]}: a dictionary whose value is `levels` arrays, each inside the one
// before; the innermost, empty one is `levels` levels below the top. With `asKey` the arrays are
// the dictionary's key instead of its value.
inline std::string binaryDictionary(int levels, bool asKey = false) {
  std::vector<std::string> objects = {asKey ? dictionary(2, 1) : dictionary(1, 2),
                                      text("appVolumes")};
  for (int level = 1; level < levels; ++level) {
    objects.push_back(array({static_cast<std::uint32_t>(objects.size() + 1)}));
  }
  objects.push_back(array({}));
  return binary(objects);
}

inline std::string xmlDictionary(int levels) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  out += "<key>appVolumes</key>";
  for (int level = 1; level < levels; ++level) out += "<array>";
  out += "<array/>";
  for (int level = 1; level < levels; ++level) out += "</array>";
  return out + "</dict></plist>\n";
}

// `count` keys (at most 3^10) that libplist's dictionary table files under one hash: it hashes
// with djb2 (h = 33 * h + c), and 33 * 'A' + 'r' = 33 * 'B' + 'Q' = 33 * 'C' + '0', so any run of
// these pairs hashes like any other run of as many.
inline std::vector<std::string> keysSharingOneHash(std::size_t count) {
  static constexpr const char* kPairs[] = {"Ar", "BQ", "C0"};
  std::vector<std::string> keys;
  for (std::size_t index = 0; index < count; ++index) {
    std::string key;
    for (std::size_t rest = index, pair = 0; pair < 10; ++pair, rest /= 3) key += kPairs[rest % 3];
    keys.push_back(std::move(key));
  }
  return keys;
}

// An XML dictionary of these keys, each with the value true.
inline std::string xmlDictionaryOfKeys(const std::vector<std::string>& keys) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& key : keys) out += "<key>" + key + "</key><true/>";
  return out + "</dict></plist>\n";
}

}  // namespace velloran::handmade
