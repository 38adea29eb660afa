// The fast voxel-driven kernel against the reference (BackprojectVoxelSlice),
// bit for bit, on every SIMD target this processor runs: a table of geometries
// that reach the awkward corners, then a seeded random sweep.
#include "engine/voxel_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/backprojection.h"
#include "platform/simd_target.h"
#include "setup/engine_data.h"
#include "tests/support/simd_targets.h"

namespace varnock {
namespace {

// Runs the test body once per target (the kernel reporting the forced one),
// restoring the default afterwards.
class PerTarget {
 public:
  template <typename Body>
  void ForEach(Body body) {
    targets_.ForEach([&](SimdTarget target) {
      // ASSERT_EQ returns from this lambda alone, so a target the kernel does not report skips its
      // comparison instead of passing it under another target's code.
      ASSERT_EQ(VoxelKernelTarget(), target);
      body(target);
    });
  }

 private:
  testing::PerSimdTarget targets_;
};

// The random sweep makes these by casting an integer 0..2, so the order and the number of values
// must stay in step with that range.
enum class Values { kRandom, kExtremes, kSmall };

// Images are pw x ph pixels, row after row. All p of them exist, but just the projections 0, d,
// 2d, ... below p are accumulated.
struct Scan {
  BackprojectionSetup setup;
  int n = 16;
  int pw = 24;
  int ph = 24;
  int p = 3;  // projections used
  // Must be at least 1: UsedProjections steps by it and would not end at 0.
  int d = 1;  // decimation
  Values values = Values::kRandom;
};

// Draws an image for each of the p projections, also those that decimation skips, so that a
// projection's number is directly its index here. The generator advances with each pixel, so the
// contents depend on the seed, the sizes and the kind of values.
std::vector<std::vector<int16_t>> MakeImages(const Scan& scan, std::mt19937& rng) {
  std::vector<std::vector<int16_t>> images(static_cast<size_t>(scan.p));
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::uniform_int_distribution<int> small(-1024, 1024);
  std::uniform_int_distribution<int> coin(0, 1);
  for (auto& image : images) {
    image.resize(static_cast<size_t>(scan.pw) * scan.ph);
    for (int16_t& v : image) {
      switch (scan.values) {
        case Values::kRandom:
          v = static_cast<int16_t>(any(rng));
          break;
        case Values::kExtremes:
          v = coin(rng) ? std::numeric_limits<int16_t>::max() : std::numeric_limits<int16_t>::min();
          break;
        case Values::kSmall:
          v = static_cast<int16_t>(small(rng));
          break;
      }
    }
  }
  return images;
}

// For example p = 8, d = 3 gives 0, 3, 6, and p = 5, d = 10 gives 0 alone.
std::vector<int> UsedProjections(const Scan& scan) {
  std::vector<int> used;
  for (int k = 0; k < scan.p; k += scan.d) used.push_back(k);
  return used;
}

// Accumulates each used projection into the n x-slices one at a time, on a zeroed volume in which
// voxel (x, y, z) has the index (z * n + y) * n + x.
std::vector<int32_t> Reference(const VoxelConstants& k, const Scan& scan,
                               const std::vector<std::vector<int16_t>>& images) {
  std::vector<int32_t> buffer(static_cast<size_t>(scan.n) * scan.n * scan.n, 0);
  for (int index : UsedProjections(scan)) {
    for (int c = 0; c < scan.n; ++c) {
      BackprojectVoxelSlice(k, index, c, images[static_cast<size_t>(index)].data(), buffer.data());
    }
  }
  return buffer;
}

// The items a driver would hand out: blocks of `block` used projections,
// slabs of the widths given in turn (each at most kVoxelSlabWidth).
std::vector<int32_t> Fast(const VoxelConstants& k, const Scan& scan,
                          const std::vector<std::vector<int16_t>>& images, int block,
                          const std::vector<int>& widths) {
  std::vector<int32_t> buffer(static_cast<size_t>(scan.n) * scan.n * scan.n, 0);
  const std::vector<int> used = UsedProjections(scan);
  VoxelKernelScratch scratch;
  // EXPECT rather than ASSERT, because a fatal assertion can stand only in a function returning
  // void. The one reservation, for the largest block, serves the smaller last block too.
  EXPECT_TRUE(scratch.Reserve(scan.n, block));
  const size_t size = TransposedProjectionSize(scan.pw, scan.ph);
  for (size_t b = 0; b < used.size(); b += static_cast<size_t>(block)) {
    const int count = static_cast<int>(std::min(used.size() - b, static_cast<size_t>(block)));
    // The buffers start with a nonzero pattern, so padding that TransposeProjection failed to
    // write would not be zero by luck.
    std::vector<std::vector<int16_t>> transposed(static_cast<size_t>(count),
                                                 std::vector<int16_t>(size, 0x5a5a));
    std::vector<const int16_t*> pointers;
    for (int i = 0; i < count; ++i) {
      TransposeProjection(images[static_cast<size_t>(used[b + i])].data(), scan.pw, scan.ph,
                          transposed[static_cast<size_t>(i)].data());
      pointers.push_back(transposed[static_cast<size_t>(i)].data());
    }
    // The block only points at its arrays. The projection numbers start at b within the whole
    // list, while the image pointers were built for this block alone and start at 0.
    VoxelProjectionBlock items{count, used.data() + b, pointers.data()};
    size_t w = 0;
    // The widths are taken cyclically, starting anew with each block, and the last slab is cut to
    // end at n. Each width must be positive, since c0 advances by nothing else.
    for (int c0 = 0; c0 < scan.n; ++w) {
      const int width = std::min(widths[w % widths.size()], scan.n - c0);
      BackprojectVoxelSlab(k, items, c0, width, scratch, buffer.data());
      c0 += width;
    }
  }
  return buffer;
}

// Compares on every target; reports the first differing voxel.
void ExpectSameAsReference(const Scan& scan, uint32_t seed, int block = 4,
                           const std::vector<int>& widths = {kVoxelSlabWidth}) {
  // The images and the reference are made once, before the loop over the targets, so that each
  // target is held against the same sums.
  std::mt19937 rng(seed);
  const std::vector<std::vector<int16_t>> images = MakeImages(scan, rng);
  const VoxelConstants k = MakeVoxelConstants(scan.setup, scan.n, scan.pw, scan.ph);
  const std::vector<int32_t> expected = Reference(k, scan, images);
  PerTarget targets;
  targets.ForEach([&](SimdTarget) {
    const std::vector<int32_t> actual = Fast(k, scan, images, block, widths);
    // The three-iterator form takes its length from the first range. That is enough here because
    // both volumes hold n * n * n sums.
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin());
    if (mismatch.first != expected.end()) {
      const size_t i = static_cast<size_t>(mismatch.first - expected.begin());
      const size_t n = static_cast<size_t>(scan.n);
      // Undoes the index (z * n + y) * n + x. With n = 16, i = 1234 gives x = 2, y = 77 % 16 = 13
      // and z = 77 / 16 = 4.
      ADD_FAILURE() << "voxel (x " << i % n << ", y " << i / n % n << ", z " << i / n / n
                    << "): reference " << *mismatch.first << ", fast " << *mismatch.second;
    }
  });
}

// The demo's proportions: the detector sees the whole cube.
BackprojectionSetup DemoGeometry() {
  // The focus lies 200 - 100 = 100 before the axis, so the magnification there is 2. With the
  // default 16 voxels and 24 pixels, a voxel step is 20 / 16 * 2 = 2.5 units on the detector and a
  // pixel 64 / 24 = 2.67, so neighbouring voxels fall just under a pixel apart.
  BackprojectionSetup s;
  s.proj_source_screen_dist = 200.0f;
  s.proj_screen_dist = 100.0f;
  s.proj_screen_size_u = 32.0f;
  s.proj_screen_size_v = 32.0f;
  s.proj_voxel_side = 10.0f;
  s.angle_step = 7.0f;
  return s;
}

// The function receives a Scan that already holds the demo geometry, so an entry states only what
// differs from it. A plain function pointer suffices as long as the lambdas capture nothing.
struct TableCase {
  const char* name;
  void (*adjust)(Scan&);
};

const TableCase kTable[] = {
    {"demo nearest", [](Scan&) {}},
    {"demo linear", [](Scan& s) { s.setup.multisample = 2; }},
    {"odd sizes, shifted detector",
     [](Scan& s) {
       s.n = 13;
       s.pw = 17;
       s.ph = 11;
       // Scaled by rows over columns to keep the pixels square: 32 / 17 units per column and the
       // same per row.
       s.setup.proj_screen_size_v = 32.0f * 11 / 17;
       // Shifts count in image sides, not pixels: 0.13 of 17 columns is about 2.2 pixels.
       s.setup.proj_shift_u = 0.13f;
       s.setup.proj_shift_v = -0.21f;
       s.setup.multisample = 2;
     }},
    {"tilted axis nearest",
     [](Scan& s) {
       s.setup.angle_w_dev = 3.5f;
       s.setup.angle_initial = 11.0f;
     }},
    {"tilted axis linear",
     [](Scan& s) {
       s.setup.angle_w_dev = -20.0f;
       s.setup.multisample = 2;
     }},
    {"quarter-turn tilt",
     [](Scan& s) {
       s.setup.angle_w_dev = 90.0f;
       s.setup.multisample = 2;
     }},
    // Each voxel spans several pixels: too far apart for the permute path.
    {"coarse volume on a fine detector",
     [](Scan& s) {
       // A voxel step is 20 / 9 * 2 = 4.4 units at the axis and a pixel 64 / 64 = 1 unit, so
       // neighbouring voxels fall more than four pixels apart.
       s.n = 9;
       s.pw = 64;
       s.ph = 80;
       s.setup.proj_screen_size_v = 40.0f;
     }},
    {"coarse volume on a fine detector, linear",
     [](Scan& s) {
       s.n = 9;
       s.pw = 64;
       s.ph = 80;
       s.setup.proj_screen_size_v = 40.0f;
       s.setup.multisample = 2;
     }},
    // A small detector: most columns leave the image at both ends.
    {"columns partly off the detector",
     [](Scan& s) {
       s.setup.proj_screen_size_u = 6.0f;
       s.setup.proj_screen_size_v = 4.0f;
       s.setup.proj_shift_v = 0.3f;
       s.setup.multisample = 2;
     }},
    {"volume wholly off the detector", [](Scan& s) { s.setup.proj_shift_u = 3.0f; }},
    // The focus inside the volume: columns behind it see the image upside
    // down (negative steps), one x-slice lies at the focus depth.
    {"focus inside the volume",
     [](Scan& s) {
       // The focus depth is (99 - 100) * 20 / 10 * 0.5 = -1 voxel step, a whole number, so at
       // angle 0 it falls exactly on the x-slice c = 9.
       s.n = 20;
       s.setup.proj_source_screen_dist = 100.0f;
       s.setup.proj_screen_dist = 99.0f;
       s.setup.proj_screen_size_u = 3.0f;
       s.setup.proj_screen_size_v = 3.0f;
       s.setup.multisample = 2;
     }},
    // The focus inside, the detector wide: behind the focus the image is
    // walked upwards by less than a pixel per voxel.
    {"behind the focus, upwards steps",
     [](Scan& s) {
       // The focus depth is (195 - 200) * 24 / 10 * 0.5 = -6 voxel steps, which leaves several
       // depths of the volume behind it.
       s.n = 24;
       s.setup.proj_screen_dist = 195.0f;
       s.setup.proj_screen_size_u = 200.0f;
       s.setup.proj_screen_size_v = 200.0f;
     }},
    {"behind the focus, upwards steps, linear",
     [](Scan& s) {
       s.n = 24;
       s.setup.proj_screen_dist = 195.0f;
       s.setup.proj_screen_size_u = 150.0f;
       s.setup.proj_screen_size_v = 150.0f;
       s.setup.multisample = 2;
     }},
    // A focus depth within a hair of a voxel column: factors near infinity,
    // positions and steps held at their limits, NaN taken as 0.
    {"focus depth almost on a column",
     [](Scan& s) {
       // The depth is about (1 / 1024) * 16 / 1e35 * 0.5 = 7.8e-38 in size. That is still a normal
       // float, and its reciprocal, about 1.3e37, is still finite, unlike in the next case.
       s.n = 16;
       s.setup.proj_source_screen_dist = 100.0f;
       s.setup.proj_screen_dist = 100.0f - 1.0f / 1024;
       s.setup.proj_voxel_side = 1.0e35f;
       s.setup.proj_screen_size_u = 1.0e30f;
       s.setup.proj_screen_size_v = 1.0e30f;
     }},
    // The focus depth a denormal away from the central column: its factor is
    // infinite, its positions NaN (taken as 0).
    {"focus depth on the central column",
     [](Scan& s) {
       // 99.99999f rounds to 2^-17 below 100, so the depth is about 7.6e-6 * 16 / 1e35 * 0.5 =
       // 6.1e-40. That is under the smallest normal float, 1.2e-38, and its reciprocal exceeds the
       // largest, 3.4e38. A larger detector distance step or a smaller voxel side would lose the
       // case.
       s.n = 16;
       s.setup.proj_source_screen_dist = 100.0f;
       s.setup.proj_screen_dist = 99.99999f;
       s.setup.proj_voxel_side = 1.0e35f;
       s.setup.multisample = 2;
     }},
    {"huge steps, tilted",
     [](Scan& s) {
       // A pixel is 0.02 / 24 units wide and a voxel step 2.5 at the axis, so neighbouring voxels
       // are about 3000 pixels apart.
       s.setup.proj_screen_size_u = 0.01f;
       s.setup.proj_screen_size_v = 0.01f;
       s.setup.angle_w_dev = 45.0f;
       s.setup.multisample = 2;
     }},
    {"int16 extremes nearest", [](Scan& s) { s.values = Values::kExtremes; }},
    {"int16 extremes linear",
     [](Scan& s) {
       s.values = Values::kExtremes;
       s.setup.multisample = 2;
       // Moves the samples by 0.011 * 24 = 0.26 of a pixel, off the pixel centres, so that the
       // interpolation really blends a maximum with a neighbouring minimum.
       s.setup.proj_shift_u = 0.011f;
     }},
    {"one voxel, one pixel",
     [](Scan& s) {
       s.n = 1;
       s.pw = 1;
       s.ph = 1;
       s.setup.multisample = 2;
     }},
    {"two voxels, 2 x 3 pixels, tilted",
     [](Scan& s) {
       s.n = 2;
       s.pw = 2;
       s.ph = 3;
       s.setup.angle_w_dev = 7.0f;
     }},
    {"decimation 3",
     [](Scan& s) {
       s.p = 8;
       s.d = 3;
     }},
    {"decimation 10 beyond the projections",
     [](Scan& s) {
       s.p = 5;
       s.d = 10;
       s.setup.multisample = 2;
     }},
    {"N not a multiple of the vector or the slab",
     [](Scan& s) {
       s.n = 37;
       s.pw = 41;
       s.ph = 45;
       s.setup.proj_screen_size_v = 32.0f * 45 / 41;
       s.setup.multisample = 2;
     }},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct. It has to stay in the namespace of TableCase.
void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

class VoxelKernelTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(VoxelKernelTable, SameSumsAsTheReference) {
  Scan scan;
  scan.setup = DemoGeometry();
  // The order matters: setting the demo geometry after the adjustment would wipe out the entry's
  // own values. The fixed seed gives entries with equal sizes and values the same pixels.
  GetParam().adjust(scan);
  ExpectSameAsReference(scan, 1234u);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoxelKernelTable, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs the names to be unique. "odd sizes, shifted detector" becomes
                           // odd_sizes__shifted_detector, so two entries must differ in more than
                           // punctuation.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can hold.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// The seven projections fall into blocks of 3, 3 and 1, and the 23 columns into slabs starting at
// 0, 1, 6 and 22, the last cut from width 2 to 1.
TEST(VoxelKernel, NarrowSlabsAndUnevenBlocksGiveTheSameSums) {
  Scan scan;
  scan.setup = DemoGeometry();
  scan.setup.multisample = 2;
  scan.n = 23;
  scan.p = 7;
  ExpectSameAsReference(scan, 99u, /*block=*/3, /*widths=*/{1, 5, 16, 2});
}

// One item of a 2-projection block, slab x = 16..31 of a 40^3 volume, with
// the transposed images it reads.
struct OneItem {
  Scan scan;
  VoxelConstants k;
  std::vector<std::vector<int16_t>> images;
  std::vector<std::vector<int16_t>> transposed;
  // These point into the transposed images of this very object, so a copy of the struct would
  // still read the original's pixels.
  std::vector<const int16_t*> pointers;
  std::vector<int> index{0, 1};
  std::vector<int32_t> expected;  // the reference sums of the slab's voxels

  OneItem() {
    scan.setup = DemoGeometry();
    scan.setup.multisample = 2;
    scan.n = 40;
    scan.p = 2;
    std::mt19937 rng(77u);
    images = MakeImages(scan, rng);
    k = MakeVoxelConstants(scan.setup, scan.n, scan.pw, scan.ph);
    for (const auto& image : images) {
      transposed.emplace_back(TransposedProjectionSize(scan.pw, scan.ph));
      TransposeProjection(image.data(), scan.pw, scan.ph, transposed.back().data());
      // The address stays good while the outer vector grows, because moving an inner vector keeps
      // its heap storage.
      pointers.push_back(transposed.back().data());
    }
    // Sized for the whole volume, not the slab. The voxels outside x = 16..31 stay 0, so comparing
    // whole buffers also catches a write beside the slab.
    expected.assign(static_cast<size_t>(scan.n) * scan.n * scan.n, 0);
    for (int p = 0; p < 2; ++p) {
      for (int c = 16; c < 32; ++c) {
        BackprojectVoxelSlice(k, p, c, images[static_cast<size_t>(p)].data(), expected.data());
      }
    }
  }
  // The returned block owns nothing, so the item must outlive its use.
  VoxelProjectionBlock block() const { return {2, index.data(), pointers.data()}; }
};

// Counts across calls and is not reset by the function, so a test must set it to 0 before handing
// the function to the kernel.
int g_stop_calls = 0;
bool StopAtTheSecondAsk() {
  return ++g_stop_calls >= 2;
}

TEST(VoxelKernel, AStopEndsTheItemAfterWholeRows) {
  const OneItem item;
  const int n = item.scan.n;
  VoxelKernelScratch scratch;
  ASSERT_TRUE(scratch.Reserve(n, 2));
  std::vector<int32_t> buffer(item.expected.size(), 0);
  g_stop_calls = 0;
  VoxelItemContext context;
  context.stop = StopAtTheSecondAsk;
  // A false return tells the caller that the item was cut short and the buffer holds only part of
  // its sums.
  EXPECT_FALSE(BackprojectVoxelSlab(item.k, item.block(), 16, 16, scratch, buffer.data(), context));
  // It is asked after every kVoxelFlushRows rows: the rows before the
  // second ask are complete, the others untouched.
  const int complete = 2 * kVoxelFlushRows;
  // Rows are counted along y, so the same bound on y holds in each z layer. With the whole volume
  // visited, a stray write outside the slab fails too.
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const size_t i = static_cast<size_t>((z * n + y) * n + x);
        ASSERT_EQ(buffer[i], y < complete ? item.expected[i] : 0) << x << " " << y << " " << z;
      }
    }
  }
  // The scratch is left clean: the same item again, to the end, on a fresh
  // buffer gives the reference sums.
  std::fill(buffer.begin(), buffer.end(), 0);
  // Uses the same scratch on purpose: sums left in it by the stopped run would be added here and
  // break the equality. Without a context nothing asks for a stop, so the item runs through.
  EXPECT_TRUE(BackprojectVoxelSlab(item.k, item.block(), 16, 16, scratch, buffer.data()));
  EXPECT_EQ(buffer, item.expected);
}

// Three workers on disjoint slabs of one buffer while a publication copies it
// through the guard, again and again: the copy taken after the workers have
// ended holds the reference sums. Under ThreadSanitizer this checks that the
// guard orders every write of a worker and every read of the publication.
TEST(VoxelKernel, WorkersAddBesideAPublicationThroughTheGuard) {
  Scan scan;
  scan.setup = DemoGeometry();
  scan.n = 41;
  scan.p = 6;
  std::mt19937 rng(3u);
  const std::vector<std::vector<int16_t>> images = MakeImages(scan, rng);
  const VoxelConstants k = MakeVoxelConstants(scan.setup, scan.n, scan.pw, scan.ph);
  const std::vector<int32_t> expected = Reference(k, scan, images);
  std::vector<std::vector<int16_t>> transposed;
  std::vector<const int16_t*> pointers;
  std::vector<int> index;
  // With decimation 1 the position in these lists equals the projection number. The workers take
  // fixed pairs, so the number of projections must be even.
  for (int p = 0; p < scan.p; ++p) {
    transposed.emplace_back(TransposedProjectionSize(scan.pw, scan.ph));
    TransposeProjection(images[static_cast<size_t>(p)].data(), scan.pw, scan.ph,
                        transposed.back().data());
    pointers.push_back(transposed.back().data());
    index.push_back(p);
  }
  std::vector<int32_t> buffer(expected.size(), 0);
  constexpr int kWorkers = 3;
  VoxelPublicationGuard guard(scan.n, kWorkers);
  std::atomic<int> running{kWorkers};
  auto worker = [&](int w) {
    VoxelKernelScratch scratch;
    ASSERT_TRUE(scratch.Reserve(scan.n, 2));
    VoxelItemContext context;
    context.guard = &guard;
    context.worker = w;
    // Blocks of two projections; slab s goes to worker s mod 3.
    for (int b = 0; b < scan.p; b += 2) {
      const VoxelProjectionBlock block{2, index.data() + b, pointers.data() + b};
      // Starting at w and stepping by the number of workers gives each slab to one worker, so no
      // two of them add to the same voxel. The guard has to order them only against the copying
      // thread.
      for (int s = w; s * kVoxelSlabWidth < scan.n; s += kWorkers) {
        const int c0 = s * kVoxelSlabWidth;
        BackprojectVoxelSlab(k, block, c0, std::min(kVoxelSlabWidth, scan.n - c0), scratch,
                             buffer.data(), context);
      }
    }
    // Comes after the worker's last addition, since the copying loop takes a zero count to mean
    // that the buffer is final.
    running.fetch_sub(1);
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) workers.emplace_back(worker, w);
  std::vector<int32_t> copy(buffer.size());
  for (bool done = false; !done;) {
    // The count is read before the copy, not after. When it is zero, the copy that follows starts
    // on finished sums; read afterwards, it could end the loop on a copy begun while a worker was
    // still adding.
    done = running.load() == 0;
    guard.Copy(buffer.data(), copy.data());
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(copy, expected);  // the last copy, begun after the workers had ended
}

// Random scans: every geometry value drawn over a wide range, sizes small
// and odd, both resamplings, decimation 1..10.
TEST(VoxelKernel, RandomScansGiveTheSameSumsAsTheReference) {
  // The fixed seed makes a round repeatable. The values are drawn in sequence from one generator,
  // so adding, removing or moving a draw changes the scans that follow. The standard does not fix
  // how the distributions map the numbers, so another standard library may give other scans.
  std::mt19937 rng(20240611u);
  auto uniform = [&rng](double lo, double hi) {
    return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
  };
  auto integer = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 60; ++round) {
    Scan scan;
    BackprojectionSetup& s = scan.setup;
    s.proj_source_screen_dist = uniform(20.0, 400.0);
    s.proj_screen_dist = s.proj_source_screen_dist * uniform(0.05, 0.95);
    s.proj_screen_size_u = uniform(2.0, 60.0);
    if (integer(0, 3) == 0) {  // the focus inside the volume, a wide detector
      // The focus comes within 0.5 to 10 units of the axis. The source distance is at least 20, so
      // the detector distance stays at 10 or more.
      s.proj_screen_dist = s.proj_source_screen_dist - uniform(0.5, 10.0);
      s.proj_screen_size_u = uniform(20.0, 400.0);
    }
    scan.n = integer(1, 27);
    scan.pw = integer(1, 48);
    scan.ph = integer(1, 48);
    // Keeps the pixels square whatever the image size.
    s.proj_screen_size_v = s.proj_screen_size_u * static_cast<float>(scan.ph) / scan.pw;
    s.proj_voxel_side = uniform(1.0, 25.0);
    s.proj_shift_u = integer(0, 2) == 0 ? 0.0f : uniform(-0.6, 0.6);
    s.proj_shift_v = integer(0, 2) == 0 ? 0.0f : uniform(-0.6, 0.6);
    s.angle_w_dev = integer(0, 1) == 0 ? 0.0f : uniform(-30.0, 30.0);
    s.angle_initial = uniform(-180.0, 180.0);
    s.angle_step = uniform(-40.0, 40.0);
    s.multisample = integer(1, 2);
    scan.p = integer(1, 9);
    // May exceed the number of projections, in which case projection 0 alone is used.
    scan.d = integer(1, 10);
    scan.values = static_cast<Values>(integer(0, 2));
    const int block = integer(1, 5);
    const std::vector<int> widths = {integer(1, 16), integer(1, 16), kVoxelSlabWidth};
    SCOPED_TRACE("round " + std::to_string(round) + ": n " + std::to_string(scan.n) + ", " +
                 std::to_string(scan.pw) + " x " + std::to_string(scan.ph) + ", tilt " +
                 std::to_string(s.angle_w_dev) + ", resampling " + std::to_string(s.multisample));
    ExpectSameAsReference(scan, static_cast<uint32_t>(round), block, widths);
    // A mismatch is a non-fatal failure and would not end the loop, so this stops after the first
    // bad round.
    if (HasFailure()) break;
  }
}

// The vectorised perspective (across x) against the scalar one, value for
// value, before any clipping: geometry drawn over wide ranges, including a
// focus within a hair of a column (factors near infinity, NaN, saturation).
TEST(VoxelKernel, PositionsOfARowMatchTheScalarPerspective) {
  std::mt19937 rng(555u);
  auto uniform = [&rng](double lo, double hi) {
    return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
  };
  auto integer = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  PerTarget targets;
  // The generator is not seeded again between targets, so each target meets geometries of its own.
  // That is sound because the scalar values are computed afresh for each round.
  targets.ForEach([&](SimdTarget) {
    for (int round = 0; round < 300; ++round) {
      BackprojectionSetup s;
      s.proj_source_screen_dist = uniform(1.0, 500.0);
      s.proj_screen_dist = s.proj_source_screen_dist * uniform(0.0, 1.0);
      s.proj_screen_size_u = uniform(0.001, 100.0);
      s.proj_screen_size_v = uniform(0.001, 100.0);
      s.proj_voxel_side = uniform(0.01, 50.0);
      s.proj_shift_u = uniform(-2.0, 2.0);
      s.proj_shift_v = uniform(-2.0, 2.0);
      s.angle_w_dev = integer(0, 1) == 0 ? 0.0f : uniform(-180.0, 180.0);
      s.angle_initial = uniform(-360.0, 360.0);
      s.angle_step = uniform(-90.0, 90.0);
      // Every fifth round needs a small n. One float step below a distance of up to 500 is at most
      // 3.1e-5, so n = 40 gives a focus depth of at most 3.1e-5 * 40 / 1e35 * 0.5 = 6.1e-39, still
      // denormal; n = 700 could give 1.1e-37, a normal float.
      const int n = round % 5 == 0 ? integer(1, 40) : integer(1, 700);
      VoxelConstants k = MakeVoxelConstants(s, n, integer(1, 2000), integer(1, 2000));
      const int width = integer(1, kVoxelSlabWidth);
      // The row may run past column n - 1. Only positions are compared here; the test has no
      // volume or image to index with them.
      int c0 = integer(0, n - 1);
      int y = integer(0, n - 1);
      if (round % 5 == 0) {
        // The focus a denormal away from the central column: infinite
        // factors and NaN positions there.
        s.proj_screen_dist = std::nextafter(s.proj_source_screen_dist, 0.0f);
        s.proj_voxel_side = 1.0e35f;
        // The constants were derived from the old distances and must be rebuilt after the change.
        // The image size is carried over from the previous constants.
        k = MakeVoxelConstants(s, n, k.pw, k.ph);
        y = k.h;
        // Held at 0 because half the width can exceed the starting column in a small volume.
        c0 = std::max(0, k.h - width / 2);
      }
      const VoxelAngle angle = MakeVoxelAngle(k, round % 5 == 0 ? 0 : integer(0, 400));
      VoxelPositions row[kVoxelSlabWidth];
      voxel_kernel_detail::MakeVoxelPositionsRow(k, angle, c0, width, y, row);
      for (int j = 0; j < width; ++j) {
        const VoxelPositions expected = MakeVoxelPositions(k, angle, c0 + j, y);
        ASSERT_EQ(row[j].qx, expected.qx) << "round " << round << ", column " << j;
        ASSERT_EQ(row[j].qy, expected.qy) << "round " << round << ", column " << j;
        ASSERT_EQ(row[j].step_x, expected.step_x) << "round " << round << ", column " << j;
        ASSERT_EQ(row[j].step_y, expected.step_y) << "round " << round << ", column " << j;
      }
    }
  });
}

TEST(ValidZRange, MatchesACountOfTheValidSteps) {
  std::mt19937_64 rng(7u);
  // Even at the extremes q0 + z * step stays within 40 * 2^50, far below the int64 limit, so the
  // count below cannot overflow.
  const int64_t limit_max = int64_t{1} << 50;
  const int64_t picks[] = {0,    1,     -1,        1023,       1024,          -1024,
                           5000, -5000, limit_max, -limit_max, limit_max - 1, 1 << 20};
  for (int round = 0; round < 4000; ++round) {
    const int n = static_cast<int>(rng() % 40) + 1;
    const int64_t limit = static_cast<int64_t>(rng() % 4096) * 1024 + 1024;
    int64_t q0, step;
    if (round % 3 == 0) {
      q0 = picks[rng() % std::size(picks)];
      step = picks[rng() % std::size(picks)];
    } else {
      // Covers -2 * limit to 2 * limit - 1, so walks start below, inside and above the valid
      // range, and the steps of both signs lead into it or away from it.
      q0 = static_cast<int64_t>(rng() % (4 * limit)) - 2 * limit;
      step = static_cast<int64_t>(rng() % 4096) - 2048;
    }
    int32_t begin, end;
    ValidZRange(q0, step, limit, n, &begin, &end);
    // An empty range must come back as exactly 0, 0, not merely with begin equal to end.
    int32_t expected_begin = 0, expected_end = 0;
    bool seen = false;
    for (int z = 0; z < n; ++z) {
      // q moves evenly with z, so the valid steps are contiguous and a half-open range describes
      // them. With q0 = -5000, step 1023 and limit 1024, z = 4 gives -908, z = 5 gives 115 and z =
      // 6 gives 1138: the range is 5 to 6.
      const int64_t q = q0 + z * step;
      if (q >= 0 && q < limit) {
        if (!seen) expected_begin = z;
        seen = true;
        expected_end = z + 1;
      }
    }
    ASSERT_EQ(begin, expected_begin) << "q0 " << q0 << " step " << step << " limit " << limit;
    ASSERT_EQ(end, expected_end) << "q0 " << q0 << " step " << step << " limit " << limit;
  }
}

TEST(TransposeProjection, ColumnsFollowOneAnotherThenAZeroColumnAndTail) {
  const int pw = 37, ph = 5;
  std::vector<int16_t> image(static_cast<size_t>(pw) * ph);
  // The values 1 to 185 are distinct and nonzero, so neither a swapped pixel nor one lost to
  // padding can pass.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<int16_t>(i + 1);
  // Filled with -1 so that the zero check on the tail fails if the transpose leaves an entry
  // unwritten.
  std::vector<int16_t> transposed(TransposedProjectionSize(pw, ph), -1);
  TransposeProjection(image.data(), pw, ph, transposed.data());
  for (int u = 0; u < pw; ++u) {
    for (int v = 0; v < ph; ++v) {
      // For u = 2, v = 3 entry 2 * 5 + 3 = 13 must hold pixel 3 * 37 + 2 = 113, whose value is
      // 114.
      ASSERT_EQ(transposed[static_cast<size_t>(u * ph + v)],
                image[static_cast<size_t>(v * pw + u)]);
    }
  }
  for (size_t i = static_cast<size_t>(pw) * ph; i < transposed.size(); ++i) {
    ASSERT_EQ(transposed[i], 0);
  }
}

TEST(SimdTarget, ForcingATargetReachesTheKernelAndResetRestoresTheBest) {
  const std::vector<SimdTarget> available = AvailableSimdTargets();
  // The list runs from the best target to the scalar one, and the check after the reset relies on
  // its front being the default.
  ASSERT_EQ(available.back(), SimdTarget::kScalar);
  for (SimdTarget target : available) {
    ASSERT_TRUE(ForceSimdTarget(target));
    EXPECT_EQ(ActiveSimdTarget(), target);
    EXPECT_EQ(VoxelKernelTarget(), target);
  }
  ResetSimdTarget();
  // The environment variable can choose another default, so the best target is expected only when
  // it is not set.
  if (std::getenv("VARNOCK_SIMD") == nullptr) {
    EXPECT_EQ(VoxelKernelTarget(), available.front());
  }
  SimdTarget parsed;
  EXPECT_TRUE(ParseSimdTarget("AVX2", &parsed));
  EXPECT_EQ(parsed, SimdTarget::kAvx2);
  EXPECT_FALSE(ParseSimdTarget("neon", &parsed));
}

}  // namespace
}  // namespace varnock
