#include "Domain/FatalError.hpp"

#include <cstdio>
#include <cstdlib>

namespace velloran {

void fatalError(std::string_view message) {
  // Standard error is unbuffered, but flush anyway: nothing runs after the abort.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velloran
