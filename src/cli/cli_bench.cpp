// varnock-cli bench: generates a phantom scan and times the engine on it, the
// way a user runs it: loading and filtering, the three backprojection kinds,
// the raycaster's full and view-only frames, and the peak memory. Prints one
// table row per figure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_app.h"
#include "cli/options.h"
#include "cli/reconstruct_options.h"
#include "cli/render_once.h"
#include "cli/status_sink.h"
#include "cli/volume_source.h"
#include "core/worker_group.h"
#include "engine/fdk.h"
#include "engine/find_axis.h"
#include "engine/iterative.h"
#include "engine/phantom.h"
#include "engine/preview_slice.h"
#include "engine/process_job.h"
#include "engine/projector.h"
#include "engine/volume.h"
#include "platform/simd_target.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/filtering.h"
#include "setup/prefilter.h"

namespace varnock {
namespace {

// Printed after "varnock-cli " in the usage line of an error, hence the command word at its start.
constexpr const char* kUsage =
    "bench [--threads N] [--count P] [--width W] [--height H] [--size N] [--image S] "
    "[--frames F] [--scan DIR] [--quick] [--preview-only] [--fdk-only] [--iterative-only]"
    " [--axis-only]";

// The option parser writes into one shared instance of this struct. RunBench works on a copy, so
// the sizes that --quick puts in place do not reach the parsed options.
struct BenchArgs {
  int threads = 2;
  int count = 360;  // projections
  int width = 512;  // projection size
  int height = 512;
  int size = 400;        // volume edge
  int image = 300;       // raycast image side
  // Also the number of preview slices timed for each median.
  int frames = 9;        // timed frames of each kind
  std::string scan_dir;  // kept when given; a temporary folder otherwise
  // Overrides the sizes even when they were given on the command line.
  bool quick = false;
  // If several of the "only" flags are set, RunBench obeys the first in this order: iterative,
  // preview, axis, FDK.
  bool preview_only = false;    // load, then the preview slice case alone
  bool axis_only = false;       // load, then the find-axis case alone
  bool fdk_only = false;        // load, then the FDK method's cases alone
  bool iterative_only = false;  // the iterative methods' rows alone
};

// Wall and processor time of one step.
class Stopwatch {
 public:
  // The watch starts on construction and has no stop: each reading is the time since then, so
  // callers read it right after the step they measure.
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(CpuSeconds()) {}
  double Wall() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
  }
  // Adds up all threads of this process, so two threads busy for 3 s give about 6 s. Time spent in
  // child processes is not included.
  double Cpu() const { return CpuSeconds() - cpu_; }

 private:
  static double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// This is a high-water mark that does not fall when memory is freed. The moment of the call
// therefore decides which steps count: it has to come before any larger step that should stay out
// of the figure.
double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Prints the heading when constructed and one line per call of Row. The SIMD name is kept as a
// pointer, so the string must outlive the table; the thread count is the same in each row.
class Table {
 public:
  Table(int threads, const char* simd) : threads_(threads), simd_(simd) {
    std::printf("%-44s %12s  %-14s %7s  %s\n", "case", "figure", "unit", "threads", "SIMD target");
    std::fflush(stdout);
  }
  void Row(const std::string& name, double figure, const char* unit) {
    std::printf("%-44s %12.3f  %-14s %7d  %s\n", name.c_str(), figure, unit, threads_, simd_);
    // Flushed per row so that finished figures show up at once even when stdout is a pipe or a
    // file, which would otherwise be buffered in blocks.
    std::fflush(stdout);
  }

 private:
  int threads_;
  const char* simd_;
};

// Goes to stderr, which leaves stdout to the table alone.
void Progress(const std::string& text) {
  std::fprintf(stderr, "varnock-cli bench: %s\n", text.c_str());
}

// Returns the exit code as well, so that a caller can report and leave in one statement.
int Fail(const std::string& message) {
  PrintMessage("bench", message);
  return 1;
}

// A temporary folder for the scan, removed with everything in it when the
// object goes; or the given folder, kept.
class ScanFolder {
 public:
  // If no folder can be made the path stays empty, and the caller has to test for that. A TMPDIR
  // that is unset or empty falls back to /tmp.
  explicit ScanFolder(const std::string& given) : path_(given) {
    if (!path_.empty()) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnock-bench-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable array that ends in a
    // zero byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return;
    path_ = name.data();
    // Set only once mkdtemp has succeeded, so the destructor leaves a folder given by the user
    // alone.
    temporary_ = true;
  }
  ~ScanFolder() {
    if (!temporary_) return;
    // With an error code passed in, a removal that fails does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same temporary folder a second time, possibly while the other object
  // still uses it.
  ScanFolder(const ScanFolder&) = delete;
  ScanFolder& operator=(const ScanFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool temporary_ = false;
};

// Kept as text because the same characters go to the child's command line, the row names and the
// help.
constexpr const char* kBenchAxisShift = "5.3";
constexpr const char* kBenchAxisTilt = "0.4";

// Writes the phantom scan with a child varnock-cli, so that the generator's
// memory does not count in the peak memory of the runs. 0, or 1.
int GenerateScan(const std::string& folder, const BenchArgs& args) {
  // readlink writes no terminator. The zero-filled buffer and the length limit of one less than
  // its size guarantee a final zero byte.
  std::vector<char> self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return 1;
  // The axis shifted by kBenchAxisShift pixels and tilted by kBenchAxisTilt
  // degrees, which the setup does not give: the find-axis case has them to
  // find.
  std::vector<std::string> words = {"varnock-cli",  "phantom",       folder,   "--supersample", "1",
                                    "--axis-shift", kBenchAxisShift, "--tilt", kBenchAxisTilt};
  const std::pair<const char*, int> sizes[] = {{"--size", args.size},
                                               {"--count", args.count},
                                               {"--width", args.width},
                                               {"--height", args.height}};
  // Each size becomes two words, for example "--size" and "400", in the order a shell would pass
  // them.
  for (const auto& [option, value] : sizes) {
    words.push_back(option);
    words.push_back(std::to_string(value));
  }
  // The pointers refer to the characters inside words, so words must not grow or change between
  // this loop and the spawn. The null at the end is what marks the end of the argument list.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn reports failure through a non-zero return value. With no file actions given, the
  // child shares this process's stdout and stderr.
  if (posix_spawn(&pid, self.data(), nullptr, nullptr, argv.data(), environ) != 0) return 1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  // A child ended by a signal has no exit code and counts as a failure, like one that exits with a
  // non-zero code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// One backprojection of the loaded, filtered scan: *seconds wall and *cpu
// processor seconds from the start of the job to the published volume.
int Backproject(int vol_mode, int multisample, int threads, double* seconds, double* cpu) {
  // A reference to the engine's shared setup: the values written here stay in force for the steps
  // that run afterwards, until the next call replaces them.
  BackprojectionSetup& setup = GetEngineData().setup;
  setup.vol_mode = vol_mode;
  setup.multisample = multisample;
  setup.decimation = 1;
  ProcessJobParams params;
  params.thread_count = threads;
  params.update_period_ms = 0;
  const Stopwatch watch;
  // On failure neither output is written.
  if (ProcessJob(params) != 0) return 1;
  *seconds = watch.Wall();
  *cpu = watch.Cpu();
  return 0;
}

// The preview slice of live tuning: the median wall time of `frames` previews
// of the slice at angle 0, offset 0 (normal mode) or in main axis mode, each
// at another axis shift, on the loaded, filtered scan. 0, or 1.
int PreviewMedianMs(int threads, int size, int frames, bool main_axis, double* ms, double* cpu_ms,
                    double* prepare_ms = nullptr, float tilt = 0.0f) {
  // The request holds its own copy of the setup, so the shifts and the tilt tried here do not leak
  // into later steps.
  PreviewSliceRequest request;
  request.setup = GetEngineData().setup;
  // A tilt of 0 means "leave the setup's own value", not "set it to zero".
  if (tilt != 0.0f) request.setup.angle_w_dev = tilt;
  request.n = size;
  request.main_axis = main_axis;
  request.thread_count = threads;
  PreviewProjections prepared;
  // Preparing is done once for all previews and timed apart, so the medians cover only the work
  // repeated for each slice.
  const Stopwatch prepare_watch;
  if (prepared.Prepare(GetEngineData().projections, threads, nullptr) != PreviewResult::kDone)
    return 1;
  if (prepare_ms != nullptr) *prepare_ms = prepare_watch.Wall() * 1000.0;
  std::vector<double> times, cpu;
  for (int f = 0; f < frames; ++f) {
    // Runs through seven shifts from -0.0003 to 0.0003: f = 0 gives -3 steps, f = 3 gives none, f
    // = 6 gives +3, and f = 7 starts over. Neighbouring previews thus never use the same shift.
    request.setup.proj_shift_u = 0.0001f * static_cast<float>(f % 7 - 3);
    PreviewSlice slice;
    const Stopwatch watch;
    if (ComputePreviewSlice(request, prepared, nullptr, &slice) != PreviewResult::kDone) {
      return 1;
    }
    // Normalising belongs to the measured time, so it comes before the watch is read.
    NormalisePreviewSlice(&slice);
    times.push_back(watch.Wall() * 1000.0);
    cpu.push_back(watch.Cpu() * 1000.0);
  }
  // Wall and processor times are sorted separately, so the two medians may come from different
  // previews. Nine values give index 4, the middle one; four give index 2, the upper of the middle
  // two. At least one frame is required, which the lower limit of --frames ensures.
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  *ms = times[times.size() / 2];
  *cpu_ms = cpu[cpu.size() / 2];
  return 0;
}

// The FDK backprojection alone, in the FDK job's rounds and slabs: the
// first round's filtered images stand for all P projections. *seconds wall
// time of the backprojection. 0, or 1 with a message in *error.
int FdkBackprojection(int threads, double* seconds, double* cpu, std::string* error) {
  EngineData& data = GetEngineData();
  const ProjectionSet& projections = data.projections;
  // A copy, so the decimation set below stays local to this measurement.
  BackprojectionSetup setup = data.setup;
  setup.decimation = 1;
  const int n = setup.vol_size;
  FdkGeometry geometry;
  if (MakeFdkGeometry(setup, projections.count, projections.width, projections.height, n, &geometry,
                      error) != 0) {
    return 1;
  }
  FdkRounds rounds;
  if (rounds.CreateFilter(geometry, setup, error) != 0) return 1;
  if (rounds.Allocate(projections, 1) != 0) {
    *error = "not enough memory";
    return 1;
  }
  const int used = geometry.used_count();
  const int chunk = rounds.chunk();
  // Only one round of projections is filtered, before the watch starts, so the time below is
  // backprojection alone.
  for (int k = 0; k < chunk; ++k) rounds.Filter(projections, 0, 0, k);
  std::vector<const float*> images(static_cast<size_t>(used));
  // The table has an entry for each used projection but repeats the images of the one round: with
  // a chunk of 16, entry 35 points to image 35 % 16 = 3. The volume summed from them serves the
  // timing and is dropped on return.
  for (int i = 0; i < used; ++i) images[static_cast<size_t>(i)] = rounds.filtered()[i % chunk];
  // The sums as the FDK job holds them.
  const size_t voxels = static_cast<size_t>(n) * n * n;
  std::vector<float> volume;
  // The order matters: reserve obtains the memory without touching it, the advice on large pages
  // is given, and assign then writes the first values within that capacity, so the buffer does not
  // move.
  volume.reserve(voxels);
  AdviseLargePages(volume.data(), voxels * sizeof(float));
  volume.assign(voxels, 0.0f);
  WorkerPool pool;
  if (pool.Build(threads) != 0) {
    *error = "no worker threads";
    return 1;
  }
  // Rounded up to give about two slabs per worker: n = 400 on 2 threads makes (400 + 3) / 4 = 100
  // layers and 4 slabs. With n = 10 the thickness is 3, and the fourth slab holds only layer 9.
  // The lower limit of 1 keeps the next division valid.
  const int slab = std::max(1, (n + 2 * threads - 1) / (2 * threads));
  const int slabs = (n + slab - 1) / slab;
  const Stopwatch watch;
  // The last round may be shorter: 360 projections in chunks of 32 leave 8 for it. The rounds run
  // one after another and add to the same volume.
  for (int first = 0; first < used; first += chunk) {
    const int items = std::min(chunk, used - first);
    // Workers draw slab numbers from this counter, so each slab goes to exactly one worker per
    // round and a fast worker takes more of them. It lives on this stack frame, so the code relies
    // on RunPass returning only when the workers are done with it.
    std::atomic<int> next{0};
    pool.RunPass([&](int) {
      for (int s = next.fetch_add(1); s < slabs; s = next.fetch_add(1)) {
        BackprojectFdkSlab(geometry, s * slab, std::min(n, (s + 1) * slab), first, items,
                           images.data() + first, volume.data());
      }
    });
  }
  *seconds = watch.Wall();
  *cpu = watch.Cpu();
  pool.Dismantle();
  return 0;
}

// The FDK method end to end as a user runs it, in a child varnock-cli:
// reconstruct --method fdk into a volume file in the scan folder. *seconds
// wall time and *megabytes the child's peak memory. 0, or 1.
int FdkEndToEnd(const std::string& folder, int threads, double* seconds, double* megabytes) {
  std::vector<char> self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return 1;
  // Written into the scan folder and deleted below, also when that folder is one the user keeps.
  const std::string out = folder + "/bench-fdk.nrrd";
  std::vector<std::string> words = {"varnock-cli",
                                    "reconstruct",
                                    folder + "/setup.ini",
                                    "--method",
                                    "fdk",
                                    "--threads",
                                    std::to_string(threads),
                                    "--out",
                                    out};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is the child's stdout; sending it to /dev/null keeps the child's output out of
  // the table. Its stderr still shows.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The child writes its own peak into peak_file (see main.cpp): wait4's
  // figure would include this process's peak at the spawn.
  const std::string peak_file = folder + "/bench-fdk.peak";
  // Our entry comes first and an inherited one of the same name is skipped, so the child sees a
  // single value. The 18 compared characters are the name together with its equals sign.
  std::vector<std::string> env_words = {"VARNOCK_PEAK_FILE=" + peak_file};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VARNOCK_PEAK_FILE=", 18) != 0) env_words.emplace_back(*e);
  }
  // Collected only after env_words is complete, since growing that vector could move the strings
  // the pointers refer to.
  std::vector<char*> envp;
  for (std::string& word : env_words) envp.push_back(word.data());
  envp.push_back(nullptr);
  // Covers the whole life of the child, from its start through loading, filtering and writing the
  // file to its exit.
  const Stopwatch watch;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.data(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  *seconds = watch.Wall();
  *megabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // The figure from wait4 stands if the file is missing or does not hold a positive number.
  if (std::FILE* peak = std::fopen(peak_file.c_str(), "r")) {
    long kilobytes = 0;
    if (std::fscanf(peak, "%ld", &kilobytes) == 1 && kilobytes > 0) {
      *megabytes = static_cast<double>(kilobytes) / 1024.0;
    }
    std::fclose(peak);
  }
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  std::filesystem::remove(peak_file, ignored);
  // Judged last, so that the volume and peak files are removed after a failed run too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// The iterative methods' rows on their own scan of 360 x 256^2 <-> 256^3 (24
// x 32^2 <-> 24^3 with --quick): the forward projection of a ball, and one
// SIRT iteration (forward projection, residual, backprojection, update)
// back from its projections, on `threads` workers.
int IterativeRows(int threads, bool quick, Table* table) {
  const int count = quick ? 24 : 360, size = quick ? 32 : 256, n = quick ? 24 : 256;
  const PhantomGeometry scene;
  BackprojectionSetup setup;
  setup.vol_size = n;
  setup.proj_source_screen_dist = static_cast<float>(scene.source_screen_dist);
  setup.proj_screen_dist = static_cast<float>(scene.screen_dist);
  setup.proj_screen_size_u = static_cast<float>(scene.screen_size_u);
  setup.proj_voxel_side = static_cast<float>(scene.voxel_side);
  // Spreads the projections over a full turn: 360 / 360 = 1 degree each, or 360 / 24 = 15 degrees
  // in the quick case.
  setup.angle_step = static_cast<float>(360.0 / count);
  setup.angle_max = 361.0f;
  FdkGeometry geometry;
  Projector projector;
  std::string error;
  // The projector is derived from the geometry, so the order of the two calls counts; the second
  // is skipped when the first fails.
  if (MakeFdkGeometry(setup, count, size, size, n, &geometry, &error) != 0 ||
      MakeProjector(geometry, &projector, &error) != 0) {
    return Fail(error);
  }
  WorkerPool pool;
  if (pool.Build(threads) != 0) return Fail("cannot start the workers");
  // Turns the worker pool into the item loop that the projector and the solver expect: body gets
  // the worker's number and an item, and each item is handed out once. The pool is held by
  // reference, so it must stay built for as long as either of them calls this.
  ParallelItems parallel = [&pool](int items, const std::function<void(int, int)>& body) {
    std::atomic<int> next{0};
    pool.RunPass([&](int worker) {
      for (int item = next.fetch_add(1); item < items; item = next.fetch_add(1)) body(worker, item);
    });
  };
  // A ball of density 1 filling most of the cube.
  std::vector<float> volume(static_cast<size_t>(projector.volume_size()), 0.0f);
  // The centre of each voxel is mapped to the range -1 to 1: with n = 256, x = 0 gives 0.5 * 2 /
  // 256 - 1, about -0.996. The limit 0.81 is 0.9 squared, so the ball's radius is 0.9 of half the
  // cube's edge.
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double px = (x + 0.5) * 2.0 / n - 1.0, py = (y + 0.5) * 2.0 / n - 1.0,
                     pz = (z + 0.5) * 2.0 / n - 1.0;
        if (px * px + py * py + pz * pz < 0.81)
          volume[(static_cast<size_t>(z) * n + y) * n + x] = 1.0f;
      }
    }
  }
  // One allocation holds all images in sequence, and the table below points to the start of each.
  // The vector must not be resized afterwards.
  std::vector<float> images(static_cast<size_t>(projector.image_size()) * count);
  std::vector<float*> image_table;
  for (int k = 0; k < count; ++k)
    image_table.push_back(images.data() + static_cast<size_t>(projector.image_size()) * k);
  Progress(StringPrintf("iterative: forward projection %d x %d^2 <- %d^3", count, size, n));
  const Stopwatch forward_watch;
  if (ForwardProject(projector, volume.data(), image_table.data(), parallel) != 0)
    return Fail("not enough memory for the forward projection");
  const double forward_s = forward_watch.Wall(), forward_cpu = forward_watch.Cpu();
  const int stride = FdkFilteredStride(size);
  // Hands the solver a plain size x size image cut out of the projector's wider layout: row i
  // starts one row down and one value in, at (i + 1) * stride + 1, and the rest of each stride is
  // left out.
  auto measured = [&](int k, float* values) {
    for (int i = 0; i < size; ++i) {
      const float* row =
          image_table[static_cast<size_t>(k)] + static_cast<ptrdiff_t>(i + 1) * stride + 1;
      std::copy(row, row + size, values + static_cast<ptrdiff_t>(i) * size);
    }
  };
  IterativeOptions options;
  options.method = kMethodSirt;
  // Matches the two calls of Iterate below, one to warm up and one that is timed.
  options.iterations = 2;
  Progress("iterative: SIRT iterations");
  std::unique_ptr<IterativeSolver> solver =
      IterativeSolver::Create(geometry, options, measured, parallel, threads, &error);
  if (!solver) return Fail(error);
  // The first iteration projects an empty volume; the second is timed.
  if (solver->Iterate() != 0) return Fail("not enough memory for the SIRT iteration");
  const Stopwatch sirt_watch;
  if (solver->Iterate() != 0) return Fail("not enough memory for the SIRT iteration");
  const double sirt_s = sirt_watch.Wall(), sirt_cpu = sirt_watch.Cpu();
  pool.Dismantle();
  const std::string shape = StringPrintf("%d x %d^2 <-> %d^3", count, size, n);
  table->Row("forward projection, " + shape, forward_s, "s");
  table->Row("forward projection, processor time", forward_cpu, "CPU s");
  table->Row("SIRT iteration, " + shape, sirt_s, "s");
  table->Row("SIRT iteration, processor time", sirt_cpu, "CPU s");
  return 0;
}

// Finding the axis on the loaded scan: the time, and the shift and tilt
// found against those the scan was written with. 0, or 1.
int AxisRows(int threads, Table* table) {
  Progress("finding the axis");
  AxisEstimate axis;
  FindAxisOptions options;
  options.threads = threads;
  std::string error;
  // Started after the options are filled in, so the figure is the search alone.
  const Stopwatch watch;
  if (FindAxis(GetEngineData().setup, AxisInputOf(GetEngineData().projections), options, &axis,
               &error) != 0) {
    return Fail(error);
  }
  const double seconds = watch.Wall(), cpu = watch.Cpu();
  table->Row("find-axis", seconds, "s");
  table->Row("find-axis, processor time", cpu, "CPU s");
  table->Row(std::string("find-axis, shift found (written ") + kBenchAxisShift + ")",
             axis.shift_pixels, "pixels");
  // A tilt that was not found prints as nan, since a 0 would read as a measured angle.
  table->Row(std::string("find-axis, tilt found (written ") + kBenchAxisTilt + ")",
             axis.tilt_found ? axis.tilt_degrees : std::nan(""), "deg");
  return 0;
}

int RunBench(BenchArgs args) {
  // These rows build their own geometry and images, so this case returns before a folder is made
  // or a scan generated.
  if (args.iterative_only) {
    Table table(args.threads, SimdTargetName(ActiveSimdTarget()));
    return IterativeRows(args.threads, args.quick, &table);
  }
  if (args.quick) {
    args.count = 24;
    args.width = 32;
    args.height = 32;
    args.size = 24;
    args.image = 40;
    args.frames = 3;
  }
  // Lives until RunBench returns, on every path: the FDK child still reads the scan from it long
  // after this process has loaded it.
  ScanFolder folder(args.scan_dir);
  if (folder.path().empty()) return Fail("cannot make a temporary folder for the scan");

  // --fdk-only and --axis-only take a scan already in the given folder as it
  // is.
  const bool reuse = (args.fdk_only || args.axis_only) && !args.scan_dir.empty() &&
                     std::filesystem::exists(folder.path() + "/setup.ini");
  if (reuse) {
    Progress("taking the scan in " + folder.path() + " as it is");
  } else {
    Progress(StringPrintf("generating %d projections of %dx%d for a %d^3 volume in %s", args.count,
                          args.width, args.height, args.size, folder.path().c_str()));
    if (GenerateScan(folder.path(), args) != 0)
      return Fail("the phantom scan could not be generated");
  }
  std::string error;

  // Taken from the options as doubles. The default sizes give 360 x 400^3 = 23.04e9 updates, so a
  // backprojection that takes 10 s is listed as 2.304 G/s.
  const double p = args.count;
  const double n = args.size;
  const double voxel_updates = p * n * n * n;  // P x N^3
  Table table(args.threads, SimdTargetName(ActiveSimdTarget()));

  // End to end, voxel driven and nearest: load + filter, then backproject
  // and publish.
  InitVolumeStore();
  Progress("loading and filtering");
  const Stopwatch load_watch;
  if (LoadSetup("bench", folder.path() + "/setup.ini", args.threads) != 0) return 1;
  const double load_s = load_watch.Wall(), load_cpu = load_watch.Cpu();
  // The cases for a single flag branch off after loading, because each of them needs the filtered
  // scan or its setup in memory.
  if (args.preview_only) {
    double preview_ms = 0, preview_cpu = 0, prepare_ms = 0;
    Progress(StringPrintf("preview slice %dx%d", args.size, args.size));
    if (PreviewMedianMs(args.threads, args.size, args.frames, false, &preview_ms, &preview_cpu,
                        &prepare_ms) != 0)
      return Fail("the preview slice failed");
    table.Row("preview projections transposed (once per filtering)", prepare_ms, "ms");
    table.Row("preview slice, median", preview_ms, "ms");
    table.Row("preview slice, processor time, median", preview_cpu, "CPU ms");
    // A tilted axis moves along a detector row with the height: the
    // sampling loops gather instead of reading one detector column.
    double tilted_ms = 0, tilted_cpu = 0;
    // The preparation was timed by the first call, so its output is left out here.
    if (PreviewMedianMs(args.threads, args.size, args.frames, false, &tilted_ms, &tilted_cpu,
                        nullptr, 0.5f) != 0)
      return Fail("the preview slice failed");
    table.Row("preview slice, axis tilted 0.5 deg, median", tilted_ms, "ms");
    return 0;
  }
  if (args.axis_only) return AxisRows(args.threads, &table);
  if (args.fdk_only) {
    Progress("FDK backprojection");
    double fdk_s = 0, fdk_cpu = 0;
    if (FdkBackprojection(args.threads, &fdk_s, &fdk_cpu, &error) != 0) return Fail(error);
    Progress("FDK method, end to end");
    double fdk_end_s = 0, fdk_mb = 0;
    if (FdkEndToEnd(folder.path(), args.threads, &fdk_end_s, &fdk_mb) != 0)
      return Fail("the FDK method failed");
    table.Row("FDK backprojection", voxel_updates / fdk_s / 1e9, "G/s");
    table.Row("FDK backprojection, processor time", fdk_cpu, "CPU s");
    table.Row("end to end, FDK method", fdk_end_s, "s");
    table.Row("peak memory, end to end FDK method", fdk_mb, "MB");
    return 0;
  }
  Progress("voxel driven, nearest");
  double nearest_s = 0, nearest_cpu = 0;
  // The first argument selects voxel driven (1) or ray driven (0), the second the multisample
  // value, where 1 is nearest and 2 linear for the voxel-driven kind.
  if (Backproject(1, 1, args.threads, &nearest_s, &nearest_cpu) != 0)
    return Fail("the voxel-driven backprojection failed (not enough memory)");
  // Read before the linear and ray-driven runs, which could raise the peak further.
  const double end_to_end_mb = PeakMegabytes();

  Progress("voxel driven, linear");
  double linear_s = 0, linear_cpu = 0;
  if (Backproject(1, 2, args.threads, &linear_s, &linear_cpu) != 0)
    return Fail("the voxel-driven backprojection failed (not enough memory)");
  Progress("ray driven, multisample 1");
  double ray_s = 0, ray_cpu = 0;
  // The last of the three kinds on purpose of order: the raycaster below draws the volume this run
  // publishes, and the FDK measurement between them sums into a buffer of its own.
  if (Backproject(0, 1, args.threads, &ray_s, &ray_cpu) != 0)
    return Fail("the ray-driven backprojection failed (not enough memory)");
  // Read before the FDK backprojection and the iterative rows allocate their volumes, so those are
  // not part of this figure.
  const double all_runs_mb = PeakMegabytes();

  // Filtering alone, again from the loaded originals.
  Progress("filtering");
  // Runs before the watch starts, so only the filter pass itself is timed.
  PrefilterProjections();
  const Stopwatch filter_watch;
  if (FilterProjections(args.threads) != 0) return Fail("the filtering could not start");
  const double filter_s = filter_watch.Wall(), filter_cpu = filter_watch.Cpu();

  // The FDK method: its backprojection alone, then end to end in a child.
  Progress("FDK backprojection");
  double fdk_s = 0, fdk_cpu = 0;
  if (FdkBackprojection(args.threads, &fdk_s, &fdk_cpu, &error) != 0) return Fail(error);
  Progress("FDK method, end to end");
  double fdk_end_s = 0, fdk_mb = 0;
  if (FdkEndToEnd(folder.path(), args.threads, &fdk_end_s, &fdk_mb) != 0)
    return Fail("the FDK method failed");

  // The raycaster on the ray-driven volume, the window's default view.
  Progress(StringPrintf("raycasting %dx%d", args.image, args.image));
  RenderView view;
  view.width = args.image;
  view.height = args.image;
  view.threads = args.threads;
  OneRender render;
  double full_ms = 0, view_ms = 0;
  // Repeat works on the view that Render has set up, so it is called only if Render succeeded.
  if (render.Render(view, args.size, &error) != 0 ||
      render.Repeat(args.frames, &full_ms, &view_ms, &error) != 0) {
    return Fail(error);
  }

  Progress(StringPrintf("preview slice %dx%d", args.size, args.size));
  double preview_ms = 0, preview_main_ms = 0, preview_cpu = 0, preview_main_cpu = 0;
  // Both modes use the projections as filtered again above; the preparation times are not asked
  // for.
  if (PreviewMedianMs(args.threads, args.size, args.frames, false, &preview_ms, &preview_cpu) !=
          0 ||
      PreviewMedianMs(args.threads, args.size, args.frames, true, &preview_main_ms,
                      &preview_main_cpu) != 0) {
    return Fail("the preview slice failed");
  }

  // The rows up to here were held back until their measurements were all done, so a failure in one
  // of those steps leaves only the heading on stdout.
  table.Row("voxel nearest", voxel_updates / nearest_s / 1e9, "G/s");
  table.Row("voxel nearest, processor time", nearest_cpu, "CPU s");
  table.Row("voxel linear", voxel_updates / linear_s / 1e9, "G/s");
  table.Row("voxel linear, processor time", linear_cpu, "CPU s");
  table.Row("ray multisample 1", voxel_updates / ray_s / 1e9, "G/s");
  table.Row("ray multisample 1, processor time", ray_cpu, "CPU s");
  // The sum of two separately timed steps; the messages and setup between them are not counted.
  table.Row("end to end, voxel nearest", load_s + nearest_s, "s");
  table.Row("end to end, voxel nearest, processor time", load_cpu + nearest_cpu, "CPU s");
  table.Row("FDK backprojection", voxel_updates / fdk_s / 1e9, "G/s");
  table.Row("end to end, FDK method", fdk_end_s, "s");
  table.Row("peak memory, end to end FDK method", fdk_mb, "MB");
  // Measures and prints its own rows at this point, on a scan of its own size, not the one the
  // other rows use.
  if (IterativeRows(args.threads, args.quick, &table) != 0) return 1;
  table.Row("filtering", p / filter_s, "projections/s");
  table.Row("filtering, processor time", filter_cpu, "CPU s");
  table.Row("raycast full frame", full_ms, "ms");
  table.Row("raycast view-only frame", view_ms, "ms");
  table.Row("preview slice, median", preview_ms, "ms");
  table.Row("preview slice, processor time, median", preview_cpu, "CPU ms");
  table.Row("preview slice, main axis mode, median", preview_main_ms, "ms");
  table.Row("peak memory, end to end voxel nearest", end_to_end_mb, "MB");
  table.Row("peak memory, all runs (ray included)", all_runs_mb, "MB");
  // Works on the projections still loaded from the start of the run, and fails the whole command
  // if no axis can be estimated.
  if (AxisRows(args.threads, &table) != 0) return 1;
  std::printf("%d projections of %dx%d -> %d^3, raycast %dx%d, %d frames of each kind\n",
              args.count, args.width, args.height, args.size, args.image, args.image, args.frames);
  return 0;
}

}  // namespace

CliCommand AddBenchCommand(CLI::App& cli) {
  // Shared between the options, which write into it while parsing, and the run function, which
  // keeps it alive after this function has returned.
  auto args = std::make_shared<BenchArgs>();
  CliCommand command;
  command.app = cli.add_subcommand(
      "bench", "Times loading, filtering, backprojection and raycasting on a generated scan");
  CLI::App* app = command.app;
  app->footer(
      "Generates a phantom scan, loads and filters it, reconstructs it voxel driven (nearest,\n"
      "then linear) and ray driven (multisample 1), filters it again alone, times the FDK\n"
      "method's backprojection alone and the FDK method end to end (a child reconstruct\n"
      "--method fdk writing a volume file: its time and peak memory), renders the\n"
      "raycaster's default view, times the preview slice of live tuning (median of F), times\n"
      "a forward projection and one SIRT iteration of 360 x 256^2 <-> 256^3, and\n"
      "prints a table: case, figure, unit, threads and the SIMD\n"
      "target of the kernels (VARNOCK_SIMD forces a lower one). G/s counts P x N^3 voxel\n"
      "updates per second of backprojection; end to end is load + filter + backproject +\n"
      "publish; the processor-time rows tell how busy the machine let the threads be.\n"
      "--quick runs small sizes in a moment (a check that everything runs, not a measure).");
  AddIntOption(app, "--threads", &args->threads, "N", 1, kMaxThreads,
               "loading, filter, backprojection and render workers (default 2)");
  AddIntOption(app, "--count", &args->count, "P", 1, 1024, "projections (default 360)");
  AddIntOption(app, "--width", &args->width, "W", 2, 4096, "projection width (default 512)");
  AddIntOption(app, "--height", &args->height, "H", 2, 4096, "projection height (default 512)");
  AddIntOption(app, "--size", &args->size, "N", 1, 1024, "volume edge (default 400)");
  AddIntOption(app, "--image", &args->image, "S", 1, 16384,
               "raycast image side in pixels (default 300)");
  // The minimum of 1 is needed by the preview median, which reads the middle element of its list.
  AddIntOption(app, "--frames", &args->frames, "F", 1, 100000,
               "timed raycast frames of each kind (default 9)");
  AddPathOption(app, "--scan", &args->scan_dir, "DIR",
                "folder to generate the scan into, kept (default: a temporary folder)");
  AddFlag(app, "--quick", &args->quick, "small sizes, for a check that everything runs");
  AddFlag(app, "--preview-only", &args->preview_only,
          "load and filter, then time only the preview slice (N x N, median of F)");
  // The shift and tilt are inserted from the constants, so the help follows when they change.
  AddFlag(app, "--axis-only", &args->axis_only,
          "load and filter, then time only find-axis (the scan's axis is shifted by " +
              std::string(kBenchAxisShift) + " pixels and tilted by " + kBenchAxisTilt +
              " degrees; a scan already in --scan DIR is taken as it is)");
  AddFlag(app, "--fdk-only", &args->fdk_only,
          "load and filter, then time only the FDK method's backprojection and end to end (a "
          "scan already in --scan DIR is taken as it is)");
  AddFlag(app, "--iterative-only", &args->iterative_only,
          "time only the forward projection and one SIRT iteration (360 x 256^2 <-> 256^3)");
  command.usage = kUsage;
  // The pointer is captured now but read only when the command runs, after parsing has filled in
  // the values.
  command.run = [args] { return RunBench(*args); };
  // A benchmark cut short has nothing to keep: a signal ends it.
  command.stoppable = false;
  return command;
}

}  // namespace varnock
