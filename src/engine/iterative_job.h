// The iterative methods (SIRT, OS-SART, CGLS; iterative.h) as a driver of
// the processing job, live like the other drivers: after every iteration
// the iterate is published (unless the update period is "never") and the
// status line shows the iteration and its residual; STOP ends the run with
// the iterate of the last whole iteration (or, in OS-SART, subset), which
// is published and kept. The float volume is published as the FDK method's
// is (fdk_job.h: the int32 display volume and, at the end, the float
// volume), so the viewers, the raycaster and every export take it alike.
#pragma once

#include "engine/process_job.h"

namespace varnock {

// The driver: same start, events, results as the other drivers. The
// method, iteration count, subsets, non-negativity and stopping rule come
// from the setup (method, iterations, subsets, nonnegative, tolerance).
[[nodiscard]] int RunIterative(const ProcessJobParams& params);

}  // namespace varnock
