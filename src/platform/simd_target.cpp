/*
 * Chooses the instruction set by narrowing the target mask that Highway dispatches on. That mask
 * is process-wide state, changed by the environment variable, by forcing and by resetting. The
 * processor's real abilities are cached before the first change, and each function that reads or
 * changes the mask first makes sure the environment has been applied.
 */
#include "platform/simd_target.h"

#include <hwy/targets.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace varnock {
namespace {

// Highway's bits for each target; the scalar one takes both of Highway's
// scalar variants, whichever the kernels were built with.
int64_t TargetBits(SimdTarget target) {
  switch (target) {
    case SimdTarget::kAvx3:
      return HWY_AVX3;
    case SimdTarget::kAvx2:
      return HWY_AVX2;
    case SimdTarget::kSse4:
      return HWY_SSE4;
    case SimdTarget::kScalar:
      break;
  }
  return HWY_SCALAR | HWY_EMU128;
}

// What the processor itself supports, read before any target is forced.
int64_t ProcessorTargets() {
  // Highway reports the forced mask once one is set, so this first call must come before any
  // forcing.
  static const int64_t bits = hwy::SupportedTargets();
  return bits;
}

bool Runnable(SimdTarget target) {
  return target == SimdTarget::kScalar || (ProcessorTargets() & TargetBits(target)) != 0;
}

// Forces the environment's target if it names one this processor runs.
void ApplyEnvironment() {
  const char* text = std::getenv("VARNOCK_SIMD");
  // An empty variable counts as unset.
  if (text == nullptr || *text == '\0') return;
  SimdTarget target;
  if (!ParseSimdTarget(text, &target) || !Runnable(target)) {
    std::fprintf(stderr, "VARNOCK_SIMD=%s is not a target this processor runs; using %s\n", text,
                 SimdTargetName(AvailableSimdTargets().front()));
    return;
  }
  hwy::SetSupportedTargetsForTest(TargetBits(target));
}

std::once_flag g_environment_once;

}  // namespace

const char* SimdTargetName(SimdTarget target) {
  switch (target) {
    case SimdTarget::kAvx3:
      return "avx3";
    case SimdTarget::kAvx2:
      return "avx2";
    case SimdTarget::kSse4:
      return "sse4";
    case SimdTarget::kScalar:
      break;
  }
  return "scalar";
}

bool ParseSimdTarget(std::string_view text, SimdTarget* target) {
  std::string lower;
  // The cast matters because tolower is undefined for negative char values.
  for (char ch : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (SimdTarget t :
       {SimdTarget::kScalar, SimdTarget::kSse4, SimdTarget::kAvx2, SimdTarget::kAvx3}) {
    if (lower == SimdTargetName(t)) {
      *target = t;
      return true;
    }
  }
  return false;
}

std::vector<SimdTarget> AvailableSimdTargets() {
  std::vector<SimdTarget> targets;
  for (SimdTarget t : {SimdTarget::kAvx3, SimdTarget::kAvx2, SimdTarget::kSse4}) {
    if (Runnable(t)) targets.push_back(t);
  }
  // The list is therefore never empty, which the front() call in ApplyEnvironment relies on.
  targets.push_back(SimdTarget::kScalar);
  return targets;
}

SimdTarget ActiveSimdTarget() {
  ApplySimdEnvironmentOnce();
  const int64_t bits = hwy::SupportedTargets();
  // Best first, as an unforced mask holds several bits. A mask forced to scalar matches none of
  // these and falls through.
  for (SimdTarget t : {SimdTarget::kAvx3, SimdTarget::kAvx2, SimdTarget::kSse4}) {
    if ((bits & TargetBits(t)) != 0) return t;
  }
  return SimdTarget::kScalar;
}

bool ForceSimdTarget(SimdTarget target) {
  // Applied first, or a kernel's later first call would put the environment's target over the
  // forced one.
  ApplySimdEnvironmentOnce();
  // Tested against the cached processor bits, not the current mask, so AVX2 can still be chosen
  // after SSE4 was forced.
  if (!Runnable(target)) return false;
  hwy::SetSupportedTargetsForTest(TargetBits(target));
  return true;
}

void ResetSimdTarget() {
  ApplySimdEnvironmentOnce();
  // Zero lifts the override. This has to come first, since ApplyEnvironment leaves the mask alone
  // when the variable is unset or unusable.
  hwy::SetSupportedTargetsForTest(0);
  ApplyEnvironment();
}

void ApplySimdEnvironmentOnce() {
  // Concurrent first callers wait here until the mask is set. Nothing inside may call back into
  // this function, as re-entering the same once flag would deadlock.
  std::call_once(g_environment_once, [] {
    ProcessorTargets();
    ApplyEnvironment();
  });
}

}  // namespace varnock
