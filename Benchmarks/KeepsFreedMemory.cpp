// Linked into the benchmarks that read large inputs over and over.
//
// glibc gives a large freed heap back to the kernel at once and maps large blocks afresh, so
// every round with a large input would also pay for faulting its memory in again. Keeping freed
// memory measures the code, the same way for the baseline and at every size.
#include <malloc.h>

namespace {

const bool keepsFreedMemory = [] {
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return true;
}();

}  // namespace
