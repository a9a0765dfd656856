#pragma once

#include <cstddef>

// The plainest loops over a cycle's samples, as references for the real-time gain. They live in a
// file of their own, compiled exactly like the gain's, so that each side pays one call per cycle
// and neither is optimised better than the other.
namespace velloran::bench {

// memcpy of `count` samples.
void copySamples(const float* in, float* out, std::size_t count);
// Every sample times one constant.
void scaleSamples(const float* in, float* out, std::size_t count, float gain);

}  // namespace velloran::bench
