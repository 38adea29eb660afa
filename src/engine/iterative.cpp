/*
 * Reconstructs a volume from measured projections by projecting the current volume, weighting its
 * difference from the measurement and backprojecting that into a correction. Create checks the
 * input and runs Setup, which fixes the ray weights (third_) and voxel weights (second_) used by
 * each later step. The caller then alternates Finished and Iterate and ends with TakeVolume.
 * Iterate either updates the volume subset by subset with simple weighted steps, or takes one
 * conjugate gradient step over all projections, working through them in blocks to save memory.
 * Both paths get their measured images through a callback and spread the work over a parallel
 * runner.
 */
#include "engine/iterative.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace varnock {
namespace {

// Relative floor of the ray and voxel sums: rays and voxels below it (which
// touch the other side only at a corner) get no weight.
constexpr double kWeightFloor = 1e-6;

// The subsets 0 .. s - 1 in bit-reversed order (the ones beyond s skipped),
// so that consecutive subsets hold projections far apart.
std::vector<int> SubsetOrder(int s) {
  // For s = 6 this takes 3 bits; 0..7 reversed gives 0, 4, 2, 6, 1, 5, 3, 7, and dropping 6 and 7
  // leaves 0, 4, 2, 1, 5, 3. For s = 1 there are no bits and the loop runs once, giving subset 0.
  int bits = 0;
  while ((1 << bits) < s) ++bits;
  std::vector<int> order;
  for (int i = 0; i < (1 << bits); ++i) {
    int reversed = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) reversed |= 1 << (bits - 1 - b);
    if (reversed < s) order.push_back(reversed);
  }
  return order;
}

// Sums taken per item, added in item order.
double SumInOrder(const std::vector<double>& parts) {
  // Floating-point addition depends on order, so workers store one part per item and the total is
  // taken here serially. The total then doesn't depend on which worker finished first.
  double sum = 0.0;
  for (const double v : parts) sum += v;
  return sum;
}

}  // namespace

int DefaultIterations(int method) {
  switch (method) {
    case kMethodOsSart:
      return kDefaultOsSartIterations;
    case kMethodCgls:
      return kDefaultCglsIterations;
    // SIRT and any value not listed above share this default.
    default:
      return kDefaultSirtIterations;
  }
}

IterativeSolver::~IterativeSolver() = default;

std::unique_ptr<IterativeSolver> IterativeSolver::Create(const FdkGeometry& geometry,
                                                         const IterativeOptions& options,
                                                         MeasuredProjection measured,
                                                         ParallelItems parallel, int threads,
                                                         std::string* error) {
  if (!IsIterativeMethod(options.method)) {
    *error = "not an iterative method";
    return nullptr;
  }
  std::unique_ptr<IterativeSolver> solver(new (std::nothrow) IterativeSolver());
  if (!solver) {
    *error = "not enough memory";
    return nullptr;
  }
  // The projector is made before Setup, which takes all its buffer sizes from it.
  if (MakeProjector(geometry, &solver->projector_, error, options.footprint) != 0) return nullptr;
  if (solver->projector_.count() <= 0) {
    *error = "no projections to reconstruct from";
    return nullptr;
  }
  solver->options_ = options;
  // With more subsets than projections some subsets would be empty, so the count is clamped: 50
  // subsets of 20 projections become 20. The other methods run as one subset holding every
  // projection, which also keeps the factor in the voxel weights at 1.
  solver->options_.subsets = options.method == kMethodOsSart
                                 ? std::clamp(options.subsets, 1, solver->projector_.count())
                                 : 1;
  solver->iterations_ =
      options.iterations > 0 ? options.iterations : DefaultIterations(options.method);
  solver->measured_ = std::move(measured);
  solver->parallel_ = std::move(parallel);
  // The per-worker buffers are sized by threads_ and indexed by the worker number, so the parallel
  // runner must hand out worker numbers below this value.
  solver->threads_ = std::max(1, threads);
  if (solver->Setup() != 0) {
    *error = "not enough memory";
    return nullptr;
  }
  return solver;
}

namespace {

// Pointers to the images of the given projections inside one buffer that holds an image for each
// projection, in projection order. Entry m belongs to members[m]. The pointers stay valid only
// while the buffer isn't resized.
std::vector<float*> ImageTable(std::vector<float>& buffer, const Projector& p,
                               const std::vector<int>& members) {
  std::vector<float*> table;
  for (const int k : members)
    table.push_back(buffer.data() + static_cast<size_t>(p.image_size()) * static_cast<size_t>(k));
  return table;
}

std::vector<int> AllMembers(int count) {
  std::vector<int> all(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) all[static_cast<size_t>(k)] = k;
  return all;
}

// The projector of the used projections `members` only.
Projector SubsetProjector(const Projector& whole, const std::vector<int>& members) {
  Projector p;
  p.scale = whole.scale;
  p.pixel = whole.pixel;
  p.footprint = whole.footprint;
  p.geometry = whole.geometry;
  // The per-projection lists are rebuilt so that index m here means projection members[m] of the
  // whole, matching the image tables made from the same list. The angle weights stay empty.
  p.geometry.projection.clear();
  p.geometry.angle.clear();
  p.geometry.angle_weights.clear();
  for (const int k : members) {
    p.geometry.projection.push_back(whole.geometry.projection[static_cast<size_t>(k)]);
    p.geometry.angle.push_back(whole.geometry.angle[static_cast<size_t>(k)]);
  }
  return p;
}

}  // namespace

// Allocates the buffers of the chosen method, then computes the ray weights, the voxel weights
// and, for CGLS, the first search direction. The order matters: x_ is borrowed as a volume of ones
// for the ray sums and must be zero again before iterating, and the first gradient needs both sets
// of weights. Returns 1 when memory runs out.
int IterativeSolver::Setup() {
  const Projector& p = projector_;
  const size_t volume = static_cast<size_t>(p.volume_size());
  const size_t images = static_cast<size_t>(p.image_size()) * static_cast<size_t>(p.count());
  const int n = p.n();
  const int slab = BackprojectSlabDepth(n, threads_, true);
  try {
    x_.assign(volume, 0.0f);
    second_.assign(volume, 0.0f);
    third_.assign(images, 0.0f);
    // CGLS holds two more volumes but images for one block of projections only; the other methods
    // hold an image for every projection plus one slab of correction per worker.
    if (options_.method == kMethodCgls) {
      direction_.assign(volume, 0.0f);
      scratch_.assign(volume, 0.0f);
      const int block = std::min(kCglsBlockProjections, p.count());
      block_images_.assign(static_cast<size_t>(p.image_size()) * static_cast<size_t>(block), 0.0f);
    } else {
      residual_images_.assign(images, 0.0f);
      slabs_.assign(static_cast<size_t>(threads_),
                    std::vector<float>(static_cast<size_t>(slab) * n * n));
    }
    plains_.assign(static_cast<size_t>(threads_),
                   std::vector<float>(static_cast<size_t>(p.width()) * p.height()));
  } catch (const std::bad_alloc&) {
    return 1;
  }
  const std::vector<int> all = AllMembers(p.count());
  const int w = p.width(), h = p.height();
  const int stride = FdkFilteredStride(w);
  // Images carry a border of one value before the first row and column, hence the i + 1 and + 1.
  // Only detector pixels are visited; fn also gets the pixel's index in an unpadded width x height
  // image.
  const auto each_pixel = [&](float* image, auto fn) {
    for (int i = 0; i < h; ++i) {
      float* row = image + static_cast<ptrdiff_t>(i + 1) * stride + 1;
      for (int j = 0; j < w; ++j) fn(row + j, static_cast<size_t>(i) * w + j);
    }
  };
  // Ray weights: 1 / (S 1), so that the backprojected image c D R r is the
  // residual over the ray sums.
  std::fill(x_.begin(), x_.end(), 1.0f);
  std::vector<float*> ray_table = ImageTable(third_, p, all);
  if (ForwardProject(p, x_.data(), ray_table.data(), parallel_, false) != 0) return 1;
  std::fill(x_.begin(), x_.end(), 0.0f);
  float ray_max = 0.0f;
  for (const float v : third_) ray_max = std::max(ray_max, v);
  // The comparison below is strict, so if every ray sum is zero the floor is zero too and the
  // weights become 0 instead of a division by zero.
  const float ray_floor = static_cast<float>(kWeightFloor * ray_max);
  parallel_(p.count(), [&](int, int k) {
    each_pixel(ray_table[static_cast<size_t>(k)],
               [&](float* v, size_t) { *v = *v > ray_floor ? 1.0f / *v : 0.0f; });
  });
  // Voxel weights: 1 / (A^T 1) = 1 / (S^T c D).
  if (options_.method == kMethodCgls) {
    // CGLS has no full set of images to fill with the pixel factors, so the same sum is built
    // block by block.
    ForEachBlock(
        [&](int, int, int count, float* const* images) {
          for (int m = 0; m < count; ++m)
            each_pixel(images[m], [&](float* v, size_t at) { *v = p.pixel[at]; });
          return 0;
        },
        second_.data());
  } else {
    std::vector<float*> ones = ImageTable(residual_images_, p, all);
    parallel_(p.count(), [&](int, int k) {
      each_pixel(ones[static_cast<size_t>(k)], [&](float* v, size_t at) { *v = p.pixel[at]; });
    });
    Backproject(p, ones.data(), second_.data(), parallel_, threads_);
  }
  float voxel_max = 0.0f;
  for (const float v : second_) voxel_max = std::max(voxel_max, v);
  const float voxel_floor = static_cast<float>(kWeightFloor * voxel_max);
  const float subsets = static_cast<float>(options_.subsets);
  // One subset sees about 1 / subsets of the projections, so its share of a voxel's sum is smaller
  // by that factor. With 4 subsets and a full sum of 8, the weight is 4 / 8 = 0.5, the inverse of
  // the subset's share of 2.
  for (float& v : second_) v = v > voxel_floor ? subsets / v : 0.0f;
  order_ = SubsetOrder(options_.subsets);
  if (options_.method != kMethodCgls) return 0;
  // CGLS on the weighted system R^1/2 A C^1/2 y = R^1/2 b, x = C^1/2 y,
  // from x = 0: the direction is held as C^1/2 times CGLS's own, the
  // gradient s = A^T R e (e = b - A x) is made block by block of
  // projections and never held in projection space.
  std::vector<double> parts(static_cast<size_t>(p.count()), 0.0);
  parallel_(p.count(), [&](int worker, int k) {
    float* plain = plains_[static_cast<size_t>(worker)].data();
    // The callback runs on several workers at once, each with its own k and its own buffer of
    // width x height values without a border.
    measured_(k, plain);
    double sum = 0.0;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
      sum += static_cast<double>(plain[i]) * plain[i];
    parts[static_cast<size_t>(k)] = sum;
  });
  b_norm_ = std::sqrt(SumInOrder(parts));
  // With x = 0 the residual is the measurement itself, so null asks Gradient to skip the forward
  // projection. It leaves s in scratch_, from which the first direction C s is formed.
  gamma_ = Gradient(nullptr);
  const size_t plane = static_cast<size_t>(n) * n;
  parallel_(n, [&](int, int z) {
    for (size_t i = plane * z; i < plane * (z + 1); ++i) direction_[i] = second_[i] * scratch_[i];
  });
  return 0;
}

// Runs fill over all projections, one block at a time in the shared block_images_, and adds each
// block's backprojection into volume, if given. Images are overwritten by the next block, so fill
// must extract whatever it needs from them. Returns 1 as soon as a block fails, leaving volume
// incomplete.
int IterativeSolver::ForEachBlock(const RunFill& fill, float* volume) {
  const Projector& whole = projector_;
  const int n = whole.n();
  const size_t image_size = static_cast<size_t>(whole.image_size());
  // About two slabs per thread, rounded up. For n = 100 and 4 threads the depth is 13, giving 8
  // slabs, the last with 9 planes.
  const int slab = std::max(1, (n + 2 * threads_ - 1) / (2 * threads_));
  const int slabs = (n + slab - 1) / slab;
  if (volume) std::fill(volume, volume + whole.volume_size(), 0.0f);
  // Any worker may set this; it is read once the whole block has been filled.
  std::atomic<int> failed{0};
  for (int first = 0; first < whole.count(); first += kCglsBlockProjections) {
    const int count = std::min(kCglsBlockProjections, whole.count() - first);
    std::vector<float*> table;
    for (int m = 0; m < count; ++m) table.push_back(block_images_.data() + image_size * m);
    const int runs = (count + kForwardRunProjections - 1) / kForwardRunProjections;
    parallel_(runs, [&](int worker, int run) {
      const int m = run * kForwardRunProjections;
      if (fill(worker, first + m, std::min(kForwardRunProjections, count - m), table.data() + m) !=
          0) {
        failed.store(1);
      }
    });
    if (failed.load()) return 1;
    if (!volume) continue;
    std::vector<int> members;
    for (int k = first; k < first + count; ++k) members.push_back(k);
    // The image table starts at the block's first projection, so the projector must be cut down to
    // the same projections for the indices to agree.
    const Projector block = SubsetProjector(whole, members);
    // Slabs cover separate planes, so workers never add to the same voxel. The volume was cleared
    // once before the blocks, not per block, because their contributions add up.
    parallel_(slabs, [&](int, int item) {
      BackprojectSlab(block, item * slab, std::min(n, (item + 1) * slab), table.data(), volume, 0);
    });
  }
  return 0;
}

// Leaves s = A^T R (b - A x) in scratch_ and returns the sum of C s^2, the gamma of CGLS. A
// non-null residual_sum receives the squared residual, or -1 if projecting failed; null means x is
// zero.
double IterativeSolver::Gradient(double* residual_sum) {
  const Projector& p = projector_;
  const int n = p.n(), w = p.width(), h = p.height();
  const int stride = FdkFilteredStride(w);
  const std::vector<float*> weights = ImageTable(third_, p, AllMembers(p.count()));
  const bool from_zero = residual_sum == nullptr;
  std::vector<double> parts(static_cast<size_t>(p.count()), 0.0);
  const int result = ForEachBlock(
      [&](int worker, int first, int count, float* const* images) {
        // The block buffer still holds the previous block's images, so the projection of a zero
        // volume has to be written out as zeros.
        if (from_zero) {
          for (int m = 0; m < count; ++m) std::fill(images[m], images[m] + p.image_size(), 0.0f);
        } else if (ForwardProjectRun(p, x_.data(), first, count, images, true) != 0) {
          return 1;
        }
        float* plain = plains_[static_cast<size_t>(worker)].data();
        for (int m = 0; m < count; ++m) {
          const int k = first + m;
          measured_(k, plain);
          float* image = images[m];
          const float* weight = weights[static_cast<size_t>(k)];
          double e2 = 0.0;
          for (int i = 0; i < h; ++i) {
            const ptrdiff_t row = static_cast<ptrdiff_t>(i + 1) * stride + 1;
            for (int j = 0; j < w; ++j) {
              const float ray = weight[row + j];
              const float e = plain[static_cast<size_t>(i) * w + j] - image[row + j];
              // The weight is c D R, not R alone, because the backprojection applies S^T without
              // the pixel factors; the two together make A^T R.
              image[row + j] = e * ray;
              // Rays without weight can't influence the volume, so they are left out of the
              // residual.
              if (ray > 0.0f) e2 += static_cast<double>(e) * e;
            }
          }
          parts[static_cast<size_t>(k)] = e2;
        }
        return 0;
      },
      scratch_.data());
  if (residual_sum) *residual_sum = result != 0 ? -1.0 : SumInOrder(parts);
  const size_t plane = static_cast<size_t>(n) * n;
  std::vector<double> planes(static_cast<size_t>(n), 0.0);
  parallel_(n, [&](int, int z) {
    double part = 0.0;
    for (size_t i = plane * z; i < plane * (z + 1); ++i)
      part += static_cast<double>(second_[i]) * scratch_[i] * scratch_[i];
    planes[static_cast<size_t>(z)] = part;
  });
  return SumInOrder(planes);
}

std::vector<float> IterativeSolver::TakeVolume() {
  // CGLS clamps only here: changing the iterate between steps would break the relation between
  // directions and gradients it relies on. The other methods clamp in each update.
  if (options_.method == kMethodCgls && options_.nonnegative) {
    for (float& v : x_) v = v < 0.0f ? 0.0f : v;
  }
  // The volume is moved out, so the solver must not iterate afterwards.
  return std::move(x_);
}

bool IterativeSolver::Finished() const {
  if (iteration_ >= iterations_) return true;
  // Two iterations are needed before both residuals come from real steps. With a tolerance of
  // 0.01, going from 0.100 to 0.0995 is a fall of 0.0005, below 0.001, so it stops. A rising
  // residual stops it too.
  return options_.tolerance > 0.0 && iteration_ >= 2 &&
         previous_residual_ - residual_ < options_.tolerance * previous_residual_;
}

int IterativeSolver::Iterate() {
  previous_residual_ = residual_;
  const int result = options_.method == kMethodCgls ? IterateCgls() : IterateSart();
  if (result == 0) ++iteration_;
  return result;
}

// One pass over all subsets, each correcting the volume that the subset before it left behind. On
// failure the subsets already done remain applied to x_.
int IterativeSolver::IterateSart() {
  const Projector& whole = projector_;
  const int n = whole.n(), w = whole.width(), h = whole.height();
  const int stride = FdkFilteredStride(w);
  const int subsets = options_.subsets;
  const int slab = static_cast<int>(slabs_[0].size() / (static_cast<size_t>(n) * n));
  const int slab_count = (n + slab - 1) / slab;
  const size_t plane = static_cast<size_t>(n) * n;
  double r2 = 0.0, b2 = 0.0;
  for (const int s : order_) {
    std::vector<int> members;
    // Every subsets-th projection from s on: with 10 projections and 4 subsets, s = 1 takes 1, 5
    // and 9.
    for (int k = s; k < whole.count(); k += subsets) members.push_back(k);
    const Projector p = subsets == 1 ? whole : SubsetProjector(whole, members);
    std::vector<float*> table = ImageTable(residual_images_, whole, members);
    const std::vector<float*> weights = ImageTable(third_, whole, members);
    if (ForwardProject(p, x_.data(), table.data(), parallel_) != 0) return 1;
    std::vector<double> r_parts(members.size(), 0.0), b_parts(members.size(), 0.0);
    parallel_(static_cast<int>(members.size()), [&](int worker, int m) {
      float* plain = plains_[static_cast<size_t>(worker)].data();
      measured_(members[static_cast<size_t>(m)], plain);
      float* image = table[static_cast<size_t>(m)];
      const float* weight = weights[static_cast<size_t>(m)];
      double rs = 0.0, bs = 0.0;
      for (int i = 0; i < h; ++i) {
        const ptrdiff_t row = static_cast<ptrdiff_t>(i + 1) * stride + 1;
        for (int j = 0; j < w; ++j) {
          const float b = plain[static_cast<size_t>(i) * w + j];
          const float r = b - image[row + j];
          // The difference is taken before this subset's update, so the reported residual mixes
          // successive states of the volume and isn't that of the final one.
          rs += static_cast<double>(r) * r;
          bs += static_cast<double>(b) * b;
          image[row + j] = r * weight[row + j];
        }
      }
      r_parts[static_cast<size_t>(m)] = rs;
      b_parts[static_cast<size_t>(m)] = bs;
    });
    r2 += SumInOrder(r_parts);
    b2 += SumInOrder(b_parts);
    const bool nonnegative = options_.nonnegative;
    parallel_(slab_count, [&](int worker, int item) {
      const int z0 = item * slab, z1 = std::min(n, z0 + slab);
      std::vector<float>& temp = slabs_[static_cast<size_t>(worker)];
      std::fill(temp.begin(), temp.begin() + static_cast<ptrdiff_t>(plane * (z1 - z0)), 0.0f);
      // The worker's buffer holds only planes z0 to z1, so z0 is passed as its first plane. The
      // whole correction must be summed before it is applied, because the clamp below acts on the
      // final value of a voxel.
      BackprojectSlab(p, z0, z1, table.data(), temp.data(), z0);
      float* x = x_.data() + plane * z0;
      const float* c = second_.data() + plane * z0;
      const size_t count = plane * (z1 - z0);
      for (size_t i = 0; i < count; ++i) {
        float v = x[i] + c[i] * temp[i];
        if (nonnegative && v < 0.0f) v = 0.0f;
        x[i] = v;
      }
    });
  }
  residual_ = b2 > 0.0 ? std::sqrt(r2 / b2) : 0.0;
  return 0;
}

// One CGLS step: the step length from the projected direction, the new iterate, the gradient
// there, then the next direction. Gradient projects x_, so x_ must be updated first, and gamma_
// must keep its old value until beta is taken.
int IterativeSolver::IterateCgls() {
  const Projector& p = projector_;
  const int n = p.n(), w = p.width(), h = p.height();
  const int stride = FdkFilteredStride(w);
  const size_t plane = static_cast<size_t>(n) * n;
  // |R^1/2 A p|^2 = sum W a^2 / (c D) with W = c D R, a = A p, block by
  // block of projections.
  const std::vector<float*> weights = ImageTable(third_, p, AllMembers(p.count()));
  std::vector<double> parts(static_cast<size_t>(p.count()), 0.0);
  const int failed = ForEachBlock(
      [&](int, int first, int count, float* const* images) {
        if (ForwardProjectRun(p, direction_.data(), first, count, images, true) != 0) return 1;
        for (int m = 0; m < count; ++m) {
          const float* a = images[m];
          const float* weight = weights[static_cast<size_t>(first + m)];
          double sum = 0.0;
          for (int i = 0; i < h; ++i) {
            const ptrdiff_t row = static_cast<ptrdiff_t>(i + 1) * stride + 1;
            const float* pixel = p.pixel.data() + static_cast<size_t>(i) * w;
            for (int j = 0; j < w; ++j) {
              // The stored weight includes the pixel factor c D, so dividing by it leaves R a^2.
              sum += static_cast<double>(weight[row + j]) * a[row + j] * a[row + j] / pixel[j];
            }
          }
          parts[static_cast<size_t>(first + m)] = sum;
        }
        return 0;
      },
      nullptr);
  if (failed) return 1;
  const double delta = SumInOrder(parts);
  // Written as negations so that NaN ends up here as well. Success is still returned and the
  // iteration counted, so the caller's loop comes to an end.
  if (!(delta > 0.0) || !(gamma_ > 0.0)) {
    // Converged (or nothing to fit): the iterate stays.
    residual_ = previous_residual_;
    return 0;
  }
  const float alpha = static_cast<float>(gamma_ / delta);
  parallel_(n, [&](int, int z) {
    for (size_t i = plane * z; i < plane * (z + 1); ++i) x_[i] += alpha * direction_[i];
  });
  // The gradient at the new iterate from its own residual b - A x (rather
  // than a residual carried along: no projection-space copy, and no drift).
  double e2 = 0.0;
  const double gamma = Gradient(&e2);
  // A sum of squares can't be negative, so this is Gradient's failure mark.
  if (e2 < 0.0) return 1;
  residual_ = b_norm_ > 0.0 ? std::sqrt(e2) / b_norm_ : 0.0;
  const float beta = static_cast<float>(gamma / gamma_);
  gamma_ = gamma;
  parallel_(n, [&](int, int z) {
    for (size_t i = plane * z; i < plane * (z + 1); ++i)
      direction_[i] = second_[i] * scratch_[i] + beta * direction_[i];
  });
  return 0;
}

int ReconstructIterative(const BackprojectionSetup& setup, const float* projections,
                         int loaded_count, int width, int height, int n,
                         const IterativeOptions& options, const ParallelItems& parallel,
                         int threads, std::vector<float>* volume, std::string* error,
                         std::vector<double>* residuals) {
  FdkGeometry geometry;
  if (MakeFdkGeometry(setup, loaded_count, width, height, n, &geometry, error) != 0) return 1;
  const size_t pixels = static_cast<size_t>(width) * height;
  // The solver counts only the projections in use; geometry.projection maps its k to the position
  // in the loaded set. The lambda refers to geometry and the caller's data, which both outlive the
  // solver here.
  auto measured = [&](int k, float* values) {
    const float* from =
        projections + pixels * static_cast<size_t>(geometry.projection[static_cast<size_t>(k)]);
    std::memcpy(values, from, sizeof(float) * pixels);
  };
  std::unique_ptr<IterativeSolver> solver =
      IterativeSolver::Create(geometry, options, measured, parallel, threads, error);
  if (!solver) return 1;
  while (!solver->Finished()) {
    if (solver->Iterate() != 0) {
      *error = "not enough memory";
      return 1;
    }
    // One value is appended per iteration; entries already in the list stay. The volume is written
    // only after the loop succeeds.
    if (residuals) residuals->push_back(solver->residual());
  }
  *volume = solver->TakeVolume();
  return 0;
}

}  // namespace varnock
