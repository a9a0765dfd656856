#pragma once

#include <cstdint>
#include <span>

namespace velloran {

// Whether libplist may read the property list in `bytes`: it nests no value deeper than
// `maximumDepth` levels below its top value (the top value is at level 0; a dictionary's keys sit
// on the level of its values), and it holds none of the shapes on which libplist fails hard.
// Found from the bytes alone, without building any value.
//
// libplist builds, copies and frees values recursively, one stack frame per level, so a list
// nested a few hundred thousand levels deep overflows the stack wherever it is handled; it has to
// be turned away before libplist reads it. The check walks the layout the way libplist reads it,
// in time and memory linear in the size of the list, without recursion:
// - a binary list ("bplist00"): from the top object through the references of arrays, sets and
//   dictionaries. It also refuses a list whose objects refer to themselves through their
//   references; one whose objects are shared so often that reading them out would make more
//   values than the list has bytes (libplist copies a shared object at every reference, so a few
//   hundred bytes could otherwise expand to billions of values); and one with a dictionary key
//   that holds a NUL character (libplist's key accessor aborts the process on it).
// - anything else as XML: the elements between the tags, skipping comments, processing
//   instructions, the document type, character data and text as libplist's reader does.
// False also for a binary list whose layout points outside itself: libplist refuses those anyway.
bool isSafeForLibplist(std::span<const std::uint8_t> bytes, int maximumDepth);

}  // namespace velloran
