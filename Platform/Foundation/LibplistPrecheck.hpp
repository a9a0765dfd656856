#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velloran {

// What isSafeForLibplist lets libplist build from a list of `n` bytes, besides the nesting depth:
// at most kLibplistValuesPerByte * n values (each dictionary key counts as one) and at most
// kLibplistBytesPerByte * n bytes allocated for them, counting 1 for each value plus its payload
// (the bytes of a data value, a text's bytes and its terminating NUL, four bytes a unit and four
// more for a UTF-16 text, which libplist converts in a buffer of that size). A list without
// shared objects stays well within both; libplist's own writer shares equal values, so the
// bytes leave room for a value written under a few keys.
inline constexpr std::uint64_t kLibplistValuesPerByte = 1;
inline constexpr std::uint64_t kLibplistBytesPerByte = 8;
// The most keys one dictionary of an XML list may have. libplist files an XML dictionary's keys in
// 4,096 buckets by a hash that anyone can make collide, and walks a bucket's chain for every key
// it adds (and, for a key that is already there, the whole dictionary); this keeps that work
// within this many steps a key. Information dictionaries hold at most a few hundred keys; binary
// lists (the settings files) are read without the table and may hold any number.
inline constexpr std::size_t kLibplistKeysPerXMLDictionary = 1024;

// Whether libplist may read the property list in `bytes`: it nests no value deeper than
// `maximumDepth` levels below its top value (the top value is at level 0; a dictionary's keys sit
// on the level of its values), it stays within the bounds above, and it holds none of the shapes
// on which libplist fails hard. Found from the bytes alone, without building any value.
//
// libplist builds, copies and frees values recursively, one stack frame per level, so a list
// nested a few hundred thousand levels deep overflows the stack wherever it is handled; it has to
// be turned away before libplist reads it. The check walks the layout the way libplist reads it,
// in time and memory linear in the size of the list, without recursion:
// - a binary list ("bplist00"): from the top object through the references of arrays, sets and
//   dictionaries, charging every reference what libplist makes of it. libplist copies an object
//   at every reference to it, so a few hundred bytes of shared objects could otherwise expand to
//   billions of values, and a shared data object to terabytes. It also refuses a list whose
//   objects refer to themselves through their references, and one with a dictionary key that
//   holds a NUL character (libplist's key accessor aborts the process on it).
// - anything else as XML: the elements between the tags, skipping comments, processing
//   instructions, the document type, character data and text as libplist's reader does. XML that
//   holds a NUL byte is refused: XML has no place for one, and libplist cuts tag names and texts
//   at it. An empty array or dictionary at the top takes the elements that follow it, one level
//   down.
// False also for a binary list whose layout points outside itself: libplist refuses those anyway.
bool isSafeForLibplist(std::span<const std::uint8_t> bytes, int maximumDepth);

}  // namespace velloran
