#pragma once

#include <string>
#include <string_view>

namespace velloran {

// Whether `text` is well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequences. Text from outside (paths, firmware strings,
// other processes) is checked with this before it is taken as text.
bool isValidUTF8(std::string_view text);

// `text` with each ill-formed sequence replaced by U+FFFD, the replacement character.
std::string withValidUTF8(std::string_view text);

}  // namespace velloran
