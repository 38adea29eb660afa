// Which instruction set the vectorised kernels run on. Every kernel is built
// for AVX-512 ("avx3"), AVX2, SSE4 and plain scalar code, and picks the best
// one the processor has when it is first called. The environment variable
// VARNOCK_SIMD (scalar | sse4 | avx2 | avx3) forces a lower one, as do tests
// and benchmarks through ForceSimdTarget; a target the processor cannot run
// is never chosen. All targets give the same results bit for bit.
#pragma once

#include <string_view>
#include <vector>

namespace varnock {

enum class SimdTarget { kScalar, kSse4, kAvx2, kAvx3 };

// "scalar", "sse4", "avx2", "avx3".
const char* SimdTargetName(SimdTarget target);
// Reads one of the names above (case-insensitive); false for anything else.
bool ParseSimdTarget(std::string_view text, SimdTarget* target);

// The targets this processor can run, best first; always ends with kScalar.
std::vector<SimdTarget> AvailableSimdTargets();

// The target the kernels use from their next call on.
SimdTarget ActiveSimdTarget();

// Makes the kernels use `target` from their next call on. False, and nothing
// changed, when the processor cannot run it. Only while no kernel runs.
bool ForceSimdTarget(SimdTarget target);

// Back to the default: the target VARNOCK_SIMD names when the processor has
// it, otherwise the best one. Only while no kernel runs.
void ResetSimdTarget();

// Applies VARNOCK_SIMD once per process; every kernel entry point calls it
// before dispatching, so the variable takes effect without any set-up call.
void ApplySimdEnvironmentOnce();

}  // namespace varnock
