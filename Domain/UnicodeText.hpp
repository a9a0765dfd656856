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

// The longest beginning of `text` that has at most `maximumCodePoints` code points and ends where a
// user-perceived character ends, so that a letter keeps its accents and a flag its two halves;
// `text` itself when it has no more code points than that. Only the beginning is looked at, so a
// text of millions of code points costs no more than a short one. When the limit falls inside a
// character that begins the text, the cut falls at the code point limit instead.
std::string_view textPrefix(std::string_view text, std::size_t maximumCodePoints);

}  // namespace velloran
