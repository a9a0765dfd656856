/*
 * Out-of-line bodies of the two reference kernels: a byte copy of count floats, and a per-sample
 * multiply by gain.
 */
#include "Benchmarks/SampleKernels.hpp"

#include <cstring>

namespace velloran::bench {

void copySamples(const float* in, float* out, std::size_t count) {
  std::memcpy(out, in, count * sizeof(float));
}

void scaleSamples(const float* in, float* out, std::size_t count, float gain) {
  for (std::size_t i = 0; i < count; ++i) out[i] = gain * in[i];
}

}  // namespace velloran::bench
