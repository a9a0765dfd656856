#pragma once

#include <string_view>

namespace velloran {

// Stops the program after writing `message` to standard error. Only for programming and
// installation errors, such as calling a client operation that nobody provided; never for input.
[[noreturn]] void fatalError(std::string_view message);

}  // namespace velloran
