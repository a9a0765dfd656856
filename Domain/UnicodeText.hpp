#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velloran {

// Texts are UTF-8. Two texts are the same when they are canonically equivalent ("é" written as one
// code point or as "e" and a combining accent), as the user would read them. These helpers give
// that equality, a hash that agrees with it, and the composed form that code-point order uses.

// The canonically composed (NFC) form of `text`. ASCII text, and text that cannot be normalized,
// comes back unchanged.
std::string canonicalText(std::string_view text);

// True when the two texts are canonically equivalent; for ASCII texts, byte equality.
bool textEquals(std::string_view a, std::string_view b);

// The hash of the canonical form: equal texts hash alike, and a text already in composed form
// hashes exactly as the standard hash of its bytes.
std::size_t textHash(std::string_view text);

}  // namespace velloran
