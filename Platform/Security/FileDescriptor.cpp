#include "Platform/Security/FileDescriptor.hpp"

#include <unistd.h>

namespace velloran {

void FileDescriptor::reset() {
  // close() on Linux releases the descriptor even when it reports EINTR, so it is never retried.
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace velloran
