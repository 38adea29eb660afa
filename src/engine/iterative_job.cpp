// The iterative driver: one solver (iterative.h) on the job's workers, an
// iteration at a time; between iterations no worker touches the iterate, so
// the driver publishes it there.
#include "engine/iterative_job.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "core/worker_group.h"
#include "engine/backprojection.h"
#include "engine/fdk.h"
#include "engine/fdk_job.h"
#include "engine/iterative.h"
#include "engine/volume.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

// RunIterative returns through here on each of its paths, so ProcessDone is posted once per run
// and carries the same value the caller gets. A new early exit must do the same.
int EndJob(int result) {
  PostJobEvent(ProcessDone, result);
  return result;
}

const char* MethodName(int method) {
  switch (method) {
    case kMethodOsSart:
      return "OS-SART";
    case kMethodCgls:
      return "CGLS";
    default:
      return "SIRT";
  }
}

// The iterate into the int32 volume (shown clipped at 0 when the method
// hands it over clipped); the last publication hands it over as the float
// volume.
void Publish(IterativeSolver* solver, int n, bool last) {
  VolumeLockGuard lock(0);
  VoxelVolume& volume = Volume();
  RealVolume& real = PublishedRealVolume();
  // Without a display volume of edge n, or once a float volume is in place (real.size != 0),
  // nothing is published and the solver keeps its iterate.
  if (volume.size != n || !volume.data || real.size != 0) return;
  if (last) {
    real.values = solver->TakeVolume();
    real.non_finite = MapToDisplay(real.values.data(), static_cast<int64_t>(real.values.size()),
                                   volume.data.get(), &real.lo, &real.hi);
    // Set last, after the mapping: from here on a nonzero size makes further calls return at the
    // check above. The interim path below leaves it 0.
    real.size = n;
    return;
  }
  const std::vector<float>& x = solver->volume();
  const int64_t count = static_cast<int64_t>(x.size());
  real.non_finite = MapToDisplay(x.data(), count, volume.data.get(), &real.lo, &real.hi);
  // The first mapping is needed to learn the range. With lo = -0.2 and hi = 1.5 the display is
  // mapped again over 0..1.5; the max keeps the range from inverting when hi is negative too. The
  // solver's iterate stays unclipped.
  if (solver->ClipsAtZero() && real.lo < 0.0f) {
    real.lo = 0.0f;
    MapRangeToDisplay(x.data(), count, real.lo, std::max(real.hi, 0.0f), volume.data.get());
  }
}

std::string ProgressText(const IterativeSolver& solver, int method) {
  // At least 1, so the percentage never divides by zero; 3 of 20 iterations give 300 / 20 = 15 %.
  const int total = std::max(1, solver.iterations());
  const int done = solver.iteration();
  std::string text =
      StringPrintf(" Processing ... %3d%%  (%s iteration %d of %d", done * 100 / total,
                   MethodName(method), done, solver.iterations());
  // Before the first iteration the solver holds only its initial residual, which measures nothing
  // yet.
  if (done > 0) text += ", residual " + FormatFixed(solver.residual() * 100.0, 3) + " %";
  return text + ")";
}

}  // namespace

int RunIterative(const ProcessJobParams& params) {
  EngineData& data = GetEngineData();
  const ProjectionSet& projections = data.projections;
  BackprojectionSetup& setup = data.setup;
  if (projections.count <= 0 || projections.width <= 0 || projections.height <= 0 ||
      !projections.original_block) {
    return EndJob(1);
  }
  if (setup.vol_size < 1 || setup.vol_size > kFdkMaxVolumeSize) return EndJob(1);
  FdkGeometry geometry;
  int n = 0;
  if (StartFloatVolumeRun(projections, &setup, &n, &geometry) != 0) return EndJob(1);
  const uint32_t t_start = MilliClock();
  const int width = projections.width, height = projections.height;
  std::string error;
  const int threads = params.thread_count < 1 ? 1 : params.thread_count;
  WorkerPool pool;
  WorkerGroupOptions pool_options;
  pool_options.create_hook = kProcessWorkerThreadHook;
  pool_options.started_hook = kProcessWorkerStartedHook;
  if (pool.Build(threads, pool_options) != 0) return EndJob(1);
  // The counter lives on this call's stack, so RunPass must not return before its workers are
  // done. The pool is held by reference and has to outlive every pass the solver starts.
  ParallelItems parallel = [&pool](int items, const std::function<void(int, int)>& body) {
    std::atomic<int> next{0};
    pool.RunPass([&](int worker) {
      // fetch_add hands each item to exactly one worker, in no fixed assignment. Every worker
      // draws one number past the end before it stops: 2 workers on 3 items leave the counter at
      // 5.
      for (int item = next.fetch_add(1); item < items; item = next.fetch_add(1)) body(worker, item);
    });
  };
  // The measured line integrals: the float projections when the loading made
  // them, else the 8-bit grey values (as the FDK method reads them).
  const size_t pixels = static_cast<size_t>(width) * height;
  // k counts the used projections and geometry.projection turns it into the index of the loaded
  // image. Workers call this at the same time, which works because it only reads shared data and
  // writes to the caller's buffer.
  auto measured = [&projections, &geometry, pixels](int k, float* values) {
    const int g = geometry.projection[static_cast<size_t>(k)];
    if (const float* real = projections.real_image[static_cast<size_t>(g)]) {
      std::copy(real, real + pixels, values);
      return;
    }
    const uint8_t* bytes = projections.original_image[static_cast<size_t>(g)];
    for (size_t i = 0; i < pixels; ++i) values[i] = bytes[i];
  };
  IterativeOptions options;
  options.method = setup.method;
  options.iterations = setup.iterations;
  options.subsets = setup.subsets;
  options.nonnegative = setup.nonnegative != 0;
  options.tolerance = setup.tolerance;
  std::unique_ptr<IterativeSolver> solver;
  if (!TestHookFires(kProcessBuffersHook)) {
    solver = IterativeSolver::Create(geometry, options, measured, parallel, threads, &error);
  } else {
    error = "not enough memory";
  }
  if (!solver) {
    // The workers are taken down before the job reports its end, as on the successful path.
    pool.Dismantle();
    ReportStatus(" Processing failed! " + error);
    return EndJob(1);
  }
  ReportStatus(ProgressText(*solver, options.method));
  // A stop request is seen only between iterations, so an iteration under way is completed first.
  while (!solver->Finished() && !StopRequested()) {
    // A failed iteration ends the loop but not the job: the iterate reached so far is still
    // published below.
    if (solver->Iterate() != 0) break;
    // After the final iteration this is skipped, since the closing Publish shows that iterate
    // anyway.
    if (params.update_period_ms > 0 && !solver->Finished()) {
      Publish(solver.get(), n, false);
      PostJobEvent(ViewsRefresh, 0);
    }
    ReportStatus(ProgressText(*solver, options.method));
  }
  pool.Dismantle();
  const int done_iterations = solver->iteration();
  const double residual = solver->residual();
  Publish(solver.get(), n, true);
  const uint32_t elapsed = MilliClock() - t_start;
  int64_t non_finite = 0;
  {
    VolumeLockGuard lock(0);
    // Copied out under the lock, so that the status text is built and reported without holding it.
    non_finite = PublishedRealVolume().non_finite;
  }
  ReportStatus(" Processing ... done (" + FormatPattern("0.00 s)", elapsed * 0.001) +
               NonFiniteNote(non_finite) + " " + MethodName(options.method) + ": " +
               std::to_string(done_iterations) +
               (done_iterations == 1 ? " iteration" : " iterations") + ", residual " +
               FormatFixed(residual * 100.0, 3) + " %.");
  return EndJob(0);
}

}  // namespace varnock
