// The per-target parts of the fast voxel-driven kernel, built once per SIMD
// target (AVX-512, AVX2, SSE4, scalar) through Highway and chosen at run time:
// the perspective of a row of columns, the sampling loops, and the addition
// of the accumulator to the shared buffer.
//
// Perspective: the reference's operations in double and single precision,
// vectorised across the 16 columns of a slab row (IEEE operations give the
// same bits in any lane; no fused multiply-add).
//
// Sampling: column j covers z = z_begin .. z_end - 1, where every detector
// position lies on the image, so no lane needs a bounds test; lanes past
// z_end are masked off (their indices are zeroed before any memory access).
// The vectors run along z, 32-bit lanes, positions in 1/1024 pixel. Samples
// are fetched in one of three ways:
// - fixed detector column (the rotation axis is not tilted, step_x = 0),
//   AVX-512: 16 neighbouring voxels need at most 30 rows of one column of the
//   transposed image when the step is under 1.87 pixels per voxel; one load
//   of 32 rows and a permute pick the samples.
// - fixed detector column, AVX2: nearest with two 8-lane permutes of 16 rows;
//   linear, and SSE4 both, with byte shuffles, each block of 4 voxels
//   picking from 8 rows loaded for it.
// - otherwise a gather of 32-bit words at the sample's index: the low half
//   is the pixel and, for linear resampling, the high half the pixel below.
//
// "linear" evaluates the reference's integer formula
//   ((p00 (127 - fx) + p01 fx) (127 - fy) + (p10 (127 - fx) + p11 fx) fy) >> 14
// with the same 32-bit products (vpmaddwd forms the first bracket exactly);
// every intermediate value fits 32 bits for 16-bit pixels, so the results
// are the reference's.
#ifndef VARNOCK_VOXEL_KERNEL_SIMD_ONCE
#define VARNOCK_VOXEL_KERNEL_SIMD_ONCE
// AVX-512 (AVX3), AVX2, SSE4 and the scalar fallback.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/voxel_kernel_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/voxel_kernel.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace voxel_kernel_detail {
namespace HWY_NAMESPACE {

SimdTarget CompiledTarget() {
#if HWY_TARGET == HWY_AVX3
  return SimdTarget::kAvx3;
#elif HWY_TARGET == HWY_AVX2
  return SimdTarget::kAvx2;
#elif HWY_TARGET == HWY_SSE4
  return SimdTarget::kSse4;
#else
  return SimdTarget::kScalar;
#endif
}

// The flush's lines of one row y lie a plane apart: too far for the hardware
// prefetcher, so they are asked for this many planes ahead.
constexpr int kFlushAhead = 8;

// 32-bit wrap-around arithmetic without signed overflow.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The reference's sample at position (qx, qy), both on the image.
inline int32_t LinearSample(const int16_t* transposed, int pw, int ph, int32_t qx, int32_t qy) {
  const int32_t a2 = std::min(qx >> 3, (pw - 1) * 128);
  const int32_t b2 = std::min(qy >> 3, (ph - 1) * 128);
  const int32_t fx = a2 & 127;
  const int32_t fy = b2 & 127;
  // Transposed: the pixel below is the next value, the right-hand one a
  // column further on. A neighbour beyond the edge has weight 0 and lies in
  // the zero column or the zero tail.
  const int16_t* p0 = transposed + static_cast<ptrdiff_t>(a2 >> 7) * ph + (b2 >> 7);
  const int32_t p00 = p0[0];
  const int32_t p10 = p0[1];
  const int32_t p01 = p0[ph];
  const int32_t p11 = p0[ph + 1];
  return ((p00 * (127 - fx) + p01 * fx) * (127 - fy) + (p10 * (127 - fx) + p11 * fx) * fy) >> 14;
}

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128

// ---- scalar -------------------------------------------------------------------------

void SampleColumns(const VoxelColumn* columns, int count, const int16_t* transposed, int pw, int ph,
                   bool linear, int32_t* acc, int stride) {
  for (int j = 0; j < count; ++j) {
    const VoxelColumn& col = columns[j];
    int32_t* out = acc + static_cast<ptrdiff_t>(j) * stride;
    int32_t qx = col.qx;
    int32_t qy = col.qy;
    if (!linear) {
      for (int z = col.z_begin; z < col.z_end; ++z) {
        out[z] = WrapAdd(out[z], transposed[static_cast<ptrdiff_t>(qx >> 10) * ph + (qy >> 10)]);
        qx = WrapAdd(qx, col.step_x);
        qy = WrapAdd(qy, col.step_y);
      }
    } else {
      for (int z = col.z_begin; z < col.z_end; ++z) {
        out[z] = WrapAdd(out[z], LinearSample(transposed, pw, ph, qx, qy));
        qx = WrapAdd(qx, col.step_x);
        qy = WrapAdd(qy, col.step_y);
      }
    }
  }
}

void MakePositionsRow(const VoxelConstants& k, VoxelAngle angle, int c0, int width, int y,
                      VoxelPositions* out) {
  for (int j = 0; j < width; ++j) out[j] = MakeVoxelPositions(k, angle, c0 + j, y);
}

#else

namespace hn = hwy::HWY_NAMESPACE;
using D32 = hn::ScalableTag<int32_t>;
using V32 = hn::Vec<D32>;

// ---- gather: any column -------------------------------------------------------------

// Sign-extends the low and the high 16 bits of each 32-bit lane.
inline V32 LowHalf(V32 v) {
  return hn::ShiftRight<16>(hn::ShiftLeft<16>(v));
}
inline V32 HighHalf(V32 v) {
  return hn::ShiftRight<16>(v);
}

template <bool kLinear>
void GatherColumn(const VoxelColumn& col, const int16_t* transposed, int pw, int ph, int32_t* out) {
  const D32 d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const int count = col.z_end - col.z_begin;
  // 32-bit words at a byte offset of twice the pixel index; the tail of the
  // image keeps the upper half of the last word inside the buffer.
  const int32_t* words = reinterpret_cast<const int32_t*>(transposed);
  const V32 iota = hn::Iota(d, 0);
  V32 qx = hn::Add(hn::Set(d, col.qx), hn::Mul(iota, hn::Set(d, col.step_x)));
  V32 qy = hn::Add(hn::Set(d, col.qy), hn::Mul(iota, hn::Set(d, col.step_y)));
  const V32 step_x = hn::Set(d, WrapMul(col.step_x, lanes));
  const V32 step_y = hn::Set(d, WrapMul(col.step_y, lanes));
  const V32 v_ph = hn::Set(d, ph);
  const V32 a_last = hn::Set(d, (pw - 1) * 128);
  const V32 b_last = hn::Set(d, (ph - 1) * 128);
  const V32 k127 = hn::Set(d, 127);
  for (int i = 0; i < count; i += lanes) {
    const auto valid = hn::FirstN(d, static_cast<size_t>(count - i));
    V32 sample;
    if (!kLinear) {
      const V32 index = hn::IfThenElseZero(
          valid, hn::Add(hn::Mul(hn::ShiftRight<10>(qx), v_ph), hn::ShiftRight<10>(qy)));
      sample = LowHalf(hn::GatherOffset(d, words, hn::Add(index, index)));
    } else {
      const V32 a2 = hn::Min(hn::ShiftRight<3>(qx), a_last);
      const V32 b2 = hn::Min(hn::ShiftRight<3>(qy), b_last);
      const V32 fx = hn::And(a2, k127);
      const V32 fy = hn::And(b2, k127);
      const V32 index = hn::IfThenElseZero(
          valid, hn::Add(hn::Mul(hn::ShiftRight<7>(a2), v_ph), hn::ShiftRight<7>(b2)));
      const V32 left = hn::GatherOffset(d, words, hn::Add(index, index));
      const V32 index_right = hn::Add(index, v_ph);
      const V32 right = hn::GatherOffset(d, words, hn::Add(index_right, index_right));
      const V32 gx = hn::Sub(k127, fx);
      const V32 top = hn::Add(hn::Mul(LowHalf(left), gx), hn::Mul(LowHalf(right), fx));
      const V32 bottom = hn::Add(hn::Mul(HighHalf(left), gx), hn::Mul(HighHalf(right), fx));
      sample = hn::ShiftRight<14>(hn::Add(hn::Mul(top, hn::Sub(k127, fy)), hn::Mul(bottom, fy)));
    }
    int32_t* p = out + col.z_begin + i;
    hn::StoreU(hn::Add(hn::LoadU(d, p), hn::IfThenElseZero(valid, sample)), d, p);
    qx = hn::Add(qx, step_x);
    qy = hn::Add(qy, step_y);
  }
}

// ---- fixed detector column, AVX-512 permutes -------------------------------------------

// Steps up to this many 1/1024 pixel per voxel keep 16 voxels within 30 rows:
// 15 * 1911 < 28 * 1024, so the rows of a vector differ by at most 28, and a
// linear sample's lower row is at most 29 below the vector's first row; the
// 32 rows loaded hold them all.
constexpr int32_t kMaxPermuteStep = 1911;

// The first row any of `valid` lanes from position q_first on needs: rows
// follow the position monotonically, so it is the row of the first or of the
// last of them.
inline int32_t FirstRow(int64_t q_first, int32_t step, int valid, int32_t last_row) {
  const int64_t q_last = q_first + static_cast<int64_t>(valid - 1) * step;
  return std::min(static_cast<int32_t>(std::min(q_first, q_last) >> 10), last_row);
}

#if HWY_TARGET == HWY_AVX3

template <bool kLinear>
void PermuteColumn(const VoxelColumn& col, const int16_t* transposed, int pw, int ph,
                   int32_t* out) {
  const int count = col.z_end - col.z_begin;
  const int32_t step = col.step_y;
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512i qy = _mm512_add_epi32(_mm512_set1_epi32(col.qy),
                                _mm512_mullo_epi32(iota, _mm512_set1_epi32(step)));
  const __m512i step16 = _mm512_set1_epi32(WrapMul(step, 16));
  // A full vector's lowest position is its first lane's, or its last lane's
  // when the positions fall.
  const int64_t lowest_lane = step < 0 ? int64_t{step} * 15 : 0;
  int64_t q_first = col.qy;
  int32_t* p = out + col.z_begin;

  const int16_t* column;
  __m512i weights = _mm512_setzero_si512();
  if (!kLinear) {
    column = transposed + static_cast<ptrdiff_t>(col.qx >> 10) * ph;
  } else {
    const int32_t a2 = std::min(col.qx >> 3, (pw - 1) * 128);
    const int32_t fx = a2 & 127;
    column = transposed + static_cast<ptrdiff_t>(a2 >> 7) * ph;
    // (127 - fx, fx) for the pairs (left, right) of vpmaddwd.
    weights = _mm512_set1_epi32((fx << 16) | (127 - fx));
  }
  const __m512i b_last = _mm512_set1_epi32((ph - 1) * 128);
  const __m512i k127 = _mm512_set1_epi32(127);
  // Even 16-bit lanes pick from the left column (table 0..31), odd lanes
  // from the right one (32..63).
  const __m512i right_table = _mm512_set1_epi32(32 << 16);
  const __m512i next_row = _mm512_set1_epi32(0x00010001);

  // Adds the samples of the lanes in `mask`, rows from `base` on.
  auto add_vector = [&](int32_t base, __mmask16 mask) {
    __m512i sample;
    if (!kLinear) {
      const __m512i index = _mm512_sub_epi32(_mm512_srai_epi32(qy, 10), _mm512_set1_epi32(base));
      const int16_t* rows = column + base;
      const __m512i lo =
          _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows)));
      const __m512i hi =
          _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 16)));
      sample = _mm512_permutex2var_epi32(lo, index, hi);
    } else {
      const __m512i b2 = _mm512_min_epi32(_mm512_srai_epi32(qy, 3), b_last);
      const __m512i fy = _mm512_and_si512(b2, k127);
      const __m512i index = _mm512_sub_epi32(_mm512_srai_epi32(b2, 7), _mm512_set1_epi32(base));
      const __m512i pair_index =
          _mm512_or_si512(_mm512_or_si512(index, _mm512_slli_epi32(index, 16)), right_table);
      const __m512i left = _mm512_loadu_si512(column + base);
      const __m512i right = _mm512_loadu_si512(column + ph + base);
      const __m512i upper = _mm512_permutex2var_epi16(left, pair_index, right);
      const __m512i lower =
          _mm512_permutex2var_epi16(left, _mm512_add_epi32(pair_index, next_row), right);
      const __m512i top = _mm512_madd_epi16(upper, weights);
      const __m512i bottom = _mm512_madd_epi16(lower, weights);
      sample =
          _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(top, _mm512_sub_epi32(k127, fy)),
                                             _mm512_mullo_epi32(bottom, fy)),
                            14);
    }
    const __m512i sum = _mm512_loadu_si512(p);
    _mm512_storeu_si512(p, _mm512_mask_add_epi32(sum, mask, sum, sample));
    qy = _mm512_add_epi32(qy, step16);
    p += 16;
    q_first += int64_t{step} * 16;
  };

  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const int32_t lowest_row = static_cast<int32_t>((q_first + lowest_lane) >> 10);
    add_vector(kLinear ? std::min(lowest_row, ph - 1) : lowest_row, 0xFFFF);
  }
  if (i < count) {
    const int valid = count - i;
    add_vector(FirstRow(q_first, step, valid, ph - 1), static_cast<__mmask16>((1u << valid) - 1));
  }
}

#endif  // HWY_TARGET == HWY_AVX3

// ---- fixed detector column, byte shuffles within 128-bit blocks (AVX2, SSE4) ------------

// Each block of 4 lanes reads 8 rows from its own first row on and picks its
// samples with a byte shuffle. 4 voxels span at most
// floor(3 |step| / 1024) + 1 rows: with |step| <= 2389 that is 7 (nearest);
// with |step| <= 1706 it is 5, and a linear sample's lower row 6.
constexpr int32_t kMaxShuffleStepNearest = 2389;
constexpr int32_t kMaxShuffleStepLinear = 1706;

#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4

template <bool kLinear>
void ShuffleColumn(const VoxelColumn& col, const int16_t* transposed, int pw, int ph,
                   int32_t* out) {
  const D32 d;
  const hn::Repartition<int16_t, D32> d16;
  constexpr int kLanes = HWY_TARGET == HWY_AVX2 ? 8 : 4;
  const int count = col.z_end - col.z_begin;
  const int32_t step = col.step_y;
  int32_t column_offset;
  V32 weight_left, weight_right;
  if (kLinear) {
    const int32_t a2 = std::min(col.qx >> 3, (pw - 1) * 128);
    const int32_t fx = a2 & 127;
    column_offset = (a2 >> 7) * ph;
    weight_left = hn::Set(d, 127 - fx);
    weight_right = hn::Set(d, fx);
  } else {
    column_offset = (col.qx >> 10) * ph;
  }
  const int16_t* left = transposed + column_offset;
  const int16_t* right = left + ph;
  V32 qy = hn::Add(hn::Set(d, col.qy), hn::Mul(hn::Iota(d, 0), hn::Set(d, step)));
  const V32 step_vector = hn::Set(d, WrapMul(step, kLanes));
  const V32 b_last = hn::Set(d, (ph - 1) * 128);
  const V32 k127 = hn::Set(d, 127);
  // Byte shuffle control of each 32-bit lane for row index i within its
  // block: nearest picks pixel i into both halves (bytes 2i, 2i+1, 2i, 2i+1),
  // so an arithmetic shift by 16 sign-extends it; linear picks rows i and
  // i + 1 (bytes 2i .. 2i+3), the pixel and the one below it.
  const V32 control_step = hn::Set(d, 0x02020202);
  const V32 control_base = hn::Set(d, kLinear ? 0x03020100 : 0x01000100);
  int64_t q_first = col.qy;
  int32_t* p = out + col.z_begin;
  for (int i = 0; i < count; i += kLanes, p += kLanes, q_first += int64_t{step} * kLanes) {
    const int valid = std::min(count - i, kLanes);
    const int32_t base0 = FirstRow(q_first, step, std::min(valid, 4), ph - 1);
    V32 base;
    hn::Vec<decltype(d16)> table_left, table_right;
#if HWY_TARGET == HWY_AVX2
    const int32_t base1 =
        valid > 4 ? FirstRow(q_first + int64_t{step} * 4, step, valid - 4, ph - 1) : base0;
    base = V32{_mm256_setr_m128i(_mm_set1_epi32(base0), _mm_set1_epi32(base1))};
    table_left =
        hn::Vec<decltype(d16)>{_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(left + base1),
                                                   reinterpret_cast<const __m128i*>(left + base0))};
    if (kLinear) {
      table_right = hn::Vec<decltype(d16)>{
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(right + base1),
                              reinterpret_cast<const __m128i*>(right + base0))};
    }
#else
    base = hn::Set(d, base0);
    table_left = hn::LoadU(d16, left + base0);
    if (kLinear) table_right = hn::LoadU(d16, right + base0);
#endif
    V32 row, fy;
    if (kLinear) {
      const V32 b2 = hn::Min(hn::ShiftRight<3>(qy), b_last);
      row = hn::ShiftRight<7>(b2);
      fy = hn::And(b2, k127);
    } else {
      row = hn::ShiftRight<10>(qy);
    }
    const V32 control = hn::Add(hn::Mul(hn::Sub(row, base), control_step), control_base);
    const auto control_bytes = hn::BitCast(hn::Repartition<uint8_t, D32>(), control);
    const V32 picked_left = hn::BitCast(
        d, hn::TableLookupBytes(hn::BitCast(hn::Repartition<uint8_t, D32>(), table_left),
                                control_bytes));
    V32 sample;
    if (!kLinear) {
      sample = HighHalf(picked_left);
    } else {
      const V32 picked_right = hn::BitCast(
          d, hn::TableLookupBytes(hn::BitCast(hn::Repartition<uint8_t, D32>(), table_right),
                                  control_bytes));
      const V32 top = hn::Add(hn::Mul(LowHalf(picked_left), weight_left),
                              hn::Mul(LowHalf(picked_right), weight_right));
      const V32 bottom = hn::Add(hn::Mul(HighHalf(picked_left), weight_left),
                                 hn::Mul(HighHalf(picked_right), weight_right));
      sample = hn::ShiftRight<14>(hn::Add(hn::Mul(top, hn::Sub(k127, fy)), hn::Mul(bottom, fy)));
    }
    const auto mask = hn::FirstN(d, static_cast<size_t>(valid));
    hn::StoreU(hn::Add(hn::LoadU(d, p), hn::IfThenElseZero(mask, sample)), d, p);
    qy = hn::Add(qy, step_vector);
  }
}

#endif  // HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4

#if HWY_TARGET == HWY_AVX2
// Nearest, fixed detector column, AVX2: 8 voxels span at most
// floor(7 |step| / 1024) + 1 rows, 15 or fewer for |step| <= 2194; 16 rows
// from the vector's first row on, widened to two vectors of 8, and two
// 8-lane permutes with a blend pick the samples.
constexpr int32_t kMaxAvx2PermuteStep = 2194;

void PermuteColumnAvx2(const VoxelColumn& col, const int16_t* transposed, int ph, int32_t* out) {
  const int count = col.z_end - col.z_begin;
  const int32_t step = col.step_y;
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i qy = _mm256_add_epi32(_mm256_set1_epi32(col.qy),
                                _mm256_mullo_epi32(iota, _mm256_set1_epi32(step)));
  const __m256i step8 = _mm256_set1_epi32(WrapMul(step, 8));
  const __m256i seven = _mm256_set1_epi32(7);
  const int64_t lowest_lane = step < 0 ? int64_t{step} * 7 : 0;
  const int16_t* column = transposed + static_cast<ptrdiff_t>(col.qx >> 10) * ph;
  int64_t q_first = col.qy;
  int32_t* p = out + col.z_begin;
  for (int i = 0; i < count; i += 8, p += 8, q_first += int64_t{step} * 8) {
    const int valid = std::min(count - i, 8);
    const int32_t base = valid == 8 ? static_cast<int32_t>((q_first + lowest_lane) >> 10)
                                    : FirstRow(q_first, step, valid, ph - 1);
    const int16_t* rows = column + base;
    const __m256i lo =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows)));
    const __m256i hi =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 8)));
    const __m256i index = _mm256_sub_epi32(_mm256_srai_epi32(qy, 10), _mm256_set1_epi32(base));
    const __m256i sample = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lo, index),
                                              _mm256_permutevar8x32_epi32(hi, index),
                                              _mm256_cmpgt_epi32(index, seven));
    const __m256i valid_lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), iota);
    __m256i* sum = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(
        sum, _mm256_add_epi32(_mm256_loadu_si256(sum), _mm256_and_si256(sample, valid_lanes)));
    qy = _mm256_add_epi32(qy, step8);
  }
}
#endif  // HWY_TARGET == HWY_AVX2

void SampleColumns(const VoxelColumn* columns, int count, const int16_t* transposed, int pw, int ph,
                   bool linear, int32_t* acc, int stride) {
  for (int j = 0; j < count; ++j) {
    const VoxelColumn& col = columns[j];
    if (col.z_begin >= col.z_end) continue;
    int32_t* out = acc + static_cast<ptrdiff_t>(j) * stride;
#if HWY_TARGET == HWY_AVX3
    if (col.step_x == 0 && col.step_y <= kMaxPermuteStep && col.step_y >= -kMaxPermuteStep) {
      if (linear) {
        PermuteColumn<true>(col, transposed, pw, ph, out);
      } else {
        PermuteColumn<false>(col, transposed, pw, ph, out);
      }
      continue;
    }
#elif HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
    if (col.step_x == 0) {
      if (linear && col.step_y <= kMaxShuffleStepLinear && col.step_y >= -kMaxShuffleStepLinear) {
        ShuffleColumn<true>(col, transposed, pw, ph, out);
        continue;
      }
#if HWY_TARGET == HWY_AVX2
      if (!linear && col.step_y <= kMaxAvx2PermuteStep && col.step_y >= -kMaxAvx2PermuteStep) {
        PermuteColumnAvx2(col, transposed, ph, out);
        continue;
      }
#endif
      if (!linear && col.step_y <= kMaxShuffleStepNearest &&
          col.step_y >= -kMaxShuffleStepNearest) {
        ShuffleColumn<false>(col, transposed, pw, ph, out);
        continue;
      }
    }
#endif
    if (linear) {
      GatherColumn<true>(col, transposed, pw, ph, out);
    } else {
      GatherColumn<false>(col, transposed, pw, ph, out);
    }
  }
}

// ---- the perspective of a row of columns, across x ----------------------------------------

// The reference's MakeVoxelPositions for the lanes c0 + j, in the same
// operations and precision: integer products, exact division by 1024, single
// precision where the reference rounds to single, no fused multiply-add.
void MakePositionsRow(const VoxelConstants& k, VoxelAngle angle, int c0, int width, int y,
                      VoxelPositions* out) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const hn::Rebind<int32_t, decltype(dd)> di;
  const hn::Rebind<int64_t, decltype(dd)> dl;
  const int lanes = static_cast<int>(hn::Lanes(dd));
  const int32_t yc = y - k.h;
  const int32_t s_t = angle.s;
  const int32_t c_t = angle.c;
  const auto v1024 = hn::Set(dd, 1024.0);
  const auto a = hn::Set(dd, static_cast<double>(k.a));
  const auto bu = hn::Set(dd, static_cast<double>(k.bu));
  const auto e = hn::Set(dd, static_cast<double>(k.e));
  const auto f = hn::Set(dd, static_cast<double>(k.f));
  // (-h - dz) * cv and 1024 * cv, the reference's first products.
  const auto vi_factor =
      hn::Set(dd, (static_cast<double>(-k.h) - k.dz) * static_cast<double>(k.cv));
  const auto dv_factor = hn::Set(dd, 1024.0 * static_cast<double>(k.cv));
  const auto s_psi = hn::Set(dd, static_cast<double>(k.s_psi));
  const auto c_psi = hn::Set(dd, static_cast<double>(k.c_psi));
  const auto m = hn::Set(dd, static_cast<double>(k.m));
  const auto o = hn::Set(dd, static_cast<double>(k.o));
  const auto limit = hn::Set(dd, static_cast<double>(int64_t{1} << 50));
  const auto neg_limit = hn::Set(dd, -static_cast<double>(int64_t{1} << 50));
  // TruncSaturate: NaN is 0, values held within +/- 2^50, then truncated.
  auto trunc_saturate = [&](auto v) {
    v = hn::IfThenElse(hn::IsNaN(v), hn::Zero(dd), v);
    return hn::ConvertTo(dl, hn::Min(hn::Max(v, neg_limit), limit));
  };
  alignas(64) int64_t qx[kVoxelSlabWidth + 8], sx[kVoxelSlabWidth + 8];
  alignas(64) int64_t qy[kVoxelSlabWidth + 8], sy[kVoxelSlabWidth + 8];
  for (int j = 0; j < width; j += lanes) {
    const auto xc = hn::Iota(di, c0 + j - k.h);
    const auto xd_int = hn::Sub(hn::Mul(xc, hn::Set(di, c_t)), hn::Set(di, yc * s_t));
    const auto yl_int = hn::Add(hn::Set(di, yc * c_t), hn::Mul(xc, hn::Set(di, s_t)));
    const auto xd = hn::PromoteTo(dd, hn::DemoteTo(df, hn::Div(hn::PromoteTo(dd, xd_int), v1024)));
    const auto yl = hn::PromoteTo(dd, hn::DemoteTo(df, hn::Div(hn::PromoteTo(dd, yl_int), v1024)));
    const auto mf = hn::IfThenElse(
        hn::Eq(xd, a), hn::Set(dd, 1.0),
        hn::PromoteTo(dd, hn::DemoteTo(df, hn::Div(hn::Set(dd, 1.0), hn::Sub(xd, a)))));
    const auto ui = hn::PromoteTo(
        dd, hn::DemoteTo(df, hn::Mul(hn::Add(hn::Mul(hn::Mul(yl, bu), mf), e), v1024)));
    const auto vi =
        hn::PromoteTo(dd, hn::DemoteTo(df, hn::Mul(hn::Add(hn::Mul(vi_factor, mf), f), v1024)));
    const auto dv = hn::PromoteTo(dd, hn::DemoteTo(df, hn::Mul(dv_factor, mf)));
    hn::Store(trunc_saturate(hn::Mul(hn::Neg(dv), s_psi)), dl, sx + j);
    hn::Store(trunc_saturate(hn::Mul(dv, c_psi)), dl, sy + j);
    hn::Store(trunc_saturate(hn::Sub(hn::Add(m, hn::Mul(ui, c_psi)), hn::Mul(vi, s_psi))), dl,
              qx + j);
    hn::Store(trunc_saturate(hn::Add(hn::Add(o, hn::Mul(vi, c_psi)), hn::Mul(ui, s_psi))), dl,
              qy + j);
  }
  for (int j = 0; j < width; ++j) out[j] = VoxelPositions{qx[j], sx[j], qy[j], sy[j]};
}

#endif

// ---- adding the accumulator to the shared buffer ----------------------------------------

#if HWY_TARGET == HWY_AVX3
// Adds z = z0 .. z0+15 of the 16 accumulator rows of one y (x = c0 .. c0+15,
// z contiguous) to the buffer row starting at `row` (plane z at
// row + (z - z_lo) * plane, n the end of the planes) and zeroes them: a 16 x 16 transpose, then
// each vector of 16 neighbouring x values is one read-modify-write of the buffer.
inline void FlushChunk16(int32_t* acc, int stride, int z0, int z_lo, int n, int32_t* row,
                         size_t plane) {
  __m512i r[16];
  for (int j = 0; j < 16; ++j) {
    r[j] = _mm512_loadu_si512(acc + j * stride + z0);
    _mm512_storeu_si512(acc + j * stride + z0, _mm512_setzero_si512());
  }
  __m512i t[16];
  for (int j = 0; j < 16; j += 2) {
    t[j] = _mm512_unpacklo_epi32(r[j], r[j + 1]);
    t[j + 1] = _mm512_unpackhi_epi32(r[j], r[j + 1]);
  }
  for (int j = 0; j < 16; j += 4) {
    r[j] = _mm512_unpacklo_epi64(t[j], t[j + 2]);
    r[j + 1] = _mm512_unpackhi_epi64(t[j], t[j + 2]);
    r[j + 2] = _mm512_unpacklo_epi64(t[j + 1], t[j + 3]);
    r[j + 3] = _mm512_unpackhi_epi64(t[j + 1], t[j + 3]);
  }
  // Now r[4i + c] holds, in its 128-bit lane L, x = 4i .. 4i+3 of z0 + 4L + c.
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm512_shuffle_i32x4(r[j], r[j + 4], 0x88);
    t[j + 4] = _mm512_shuffle_i32x4(r[j], r[j + 4], 0xdd);
    t[j + 8] = _mm512_shuffle_i32x4(r[j + 8], r[j + 12], 0x88);
    t[j + 12] = _mm512_shuffle_i32x4(r[j + 8], r[j + 12], 0xdd);
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm512_shuffle_i32x4(t[j], t[j + 8], 0x88);
    r[j + 8] = _mm512_shuffle_i32x4(t[j], t[j + 8], 0xdd);
    r[j + 4] = _mm512_shuffle_i32x4(t[j + 4], t[j + 12], 0x88);
    r[j + 12] = _mm512_shuffle_i32x4(t[j + 4], t[j + 12], 0xdd);
  }
  // r[m]: x = 0..15 of z0 + m.
  for (int m = 0; m < 16; ++m) {
    int32_t* dst = row + static_cast<size_t>(z0 - z_lo + m) * plane;
    if (z0 + m + kFlushAhead < n) __builtin_prefetch(dst + kFlushAhead * plane, 1);
    _mm512_storeu_si512(dst, _mm512_add_epi32(_mm512_loadu_si512(dst), r[m]));
  }
}
#endif

#if HWY_TARGET == HWY_AVX2
// The same with AVX2: two 8 x 8 transposes (x = 0..7 and 8..15) of
// z = z0 .. z0+7, each vector of 8 neighbouring x values one
// read-modify-write of half a cache line.
inline void FlushChunk8(int32_t* acc, int stride, int z0, int z_lo, int n, int32_t* row,
                        size_t plane) {
  for (int half = 0; half < 2; ++half) {
    int32_t* rows = acc + half * 8 * stride + z0;
    __m256i r[8];
    for (int j = 0; j < 8; ++j) {
      r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + j * stride));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + j * stride), _mm256_setzero_si256());
    }
    __m256i t[8];
    for (int j = 0; j < 8; j += 2) {
      t[j] = _mm256_unpacklo_epi32(r[j], r[j + 1]);
      t[j + 1] = _mm256_unpackhi_epi32(r[j], r[j + 1]);
    }
    for (int j = 0; j < 8; j += 4) {
      r[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);
      r[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);
      r[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);
      r[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);
    }
    // r[c] (r[4 + c]) holds, in its 128-bit lane L, x = 0..3 (4..7) of z0 + 4L + c.
    for (int c = 0; c < 4; ++c) {
      t[c] = _mm256_permute2x128_si256(r[c], r[c + 4], 0x20);
      t[c + 4] = _mm256_permute2x128_si256(r[c], r[c + 4], 0x31);
    }
    // t[m]: x = 0..7 of z0 + m.
    for (int m = 0; m < 8; ++m) {
      int32_t* dst = row + static_cast<size_t>(z0 - z_lo + m) * plane + half * 8;
      if (z0 + m + kFlushAhead < n) __builtin_prefetch(dst + kFlushAhead * plane, 1);
      __m256i* d = reinterpret_cast<__m256i*>(dst);
      _mm256_storeu_si256(d, _mm256_add_epi32(_mm256_loadu_si256(d), t[m]));
    }
  }
}
#endif

// Adds `rows` consecutive rows y0 .. y0+rows-1 of the slab to the buffer:
// the accumulator holds kVoxelSlabWidth rows of x per y (z contiguous,
// `stride` apart), one y after another. Planes outer, rows inner, so the
// lines of neighbouring rows of a plane are written close together in time.
void FlushRows(int32_t* acc, int stride, int n, int y0, int rows, int c0, int width, int z_lo,
               int z_hi, int32_t* buffer) {
  const size_t plane = static_cast<size_t>(n) * n;
  // Plane z of the rows lies at row0 + (z - z_lo) * plane.
  int32_t* row0 = buffer + static_cast<size_t>(y0) * n + c0;
  const ptrdiff_t acc_rows = static_cast<ptrdiff_t>(kVoxelSlabWidth) * stride;
  int z = z_lo;
#if HWY_TARGET == HWY_AVX3
  if (width == 16) {
    for (; z + 16 <= z_hi; z += 16) {
      for (int r = 0; r < rows; ++r) {
        FlushChunk16(acc + r * acc_rows, stride, z, z_lo, z_hi, row0 + static_cast<size_t>(r) * n,
                     plane);
      }
    }
  }
#elif HWY_TARGET == HWY_AVX2
  if (width == 16) {
    for (; z + 8 <= z_hi; z += 8) {
      for (int r = 0; r < rows; ++r) {
        FlushChunk8(acc + r * acc_rows, stride, z, z_lo, z_hi, row0 + static_cast<size_t>(r) * n,
                    plane);
      }
    }
  }
#endif
  for (; z < z_hi; ++z) {
    for (int r = 0; r < rows; ++r) {
      int32_t* dst = row0 + static_cast<size_t>(z - z_lo) * plane + static_cast<size_t>(r) * n;
      if (z + kFlushAhead < z_hi) __builtin_prefetch(dst + kFlushAhead * plane, 1);
      int32_t* src = acc + r * acc_rows + z;
      for (int j = 0; j < width; ++j) {
        dst[j] = WrapAdd(dst[j], src[j * stride]);
        src[j * stride] = 0;
      }
    }
  }
}

// The usual case of ColumnFromPositions without a division: every voxel of
// the column (n >= 2) falls on the image.
inline bool WholeColumn(const VoxelPositions& p, int64_t x_limit, int64_t y_limit, int n,
                        VoxelColumn* column) {
  const int64_t last_x = p.qx + (n - 1) * p.step_x;
  const int64_t last_y = p.qy + (n - 1) * p.step_y;
  if (n < 2 || p.qx < 0 || p.qx >= x_limit || last_x < 0 || last_x >= x_limit || p.qy < 0 ||
      p.qy >= y_limit || last_y < 0 || last_y >= y_limit) {
    return false;
  }
  column->z_begin = 0;
  column->z_end = n;
  column->qx = static_cast<int32_t>(p.qx);
  column->qy = static_cast<int32_t>(p.qy);
  column->step_x = static_cast<int32_t>(p.step_x);
  column->step_y = static_cast<int32_t>(p.step_y);
  return true;
}

void FillRow(const VoxelConstants& k, const VoxelAngle* angles, const int16_t* const* transposed,
             int count, int c0, int width, int y, int z_lo, int z_hi, VoxelColumn* columns,
             int32_t* acc, int stride) {
  const bool narrow = z_lo > 0 || z_hi < k.n;
  VoxelPositions positions[kVoxelSlabWidth];
  const int64_t x_limit = int64_t{k.pw} * 1024;
  const int64_t y_limit = int64_t{k.ph} * 1024;
  for (int i = 0; i < count; ++i) {
    MakePositionsRow(k, angles[i], c0, width, y, positions);
    for (int j = 0; j < width; ++j) {
      if (!WholeColumn(positions[j], x_limit, y_limit, k.n, &columns[j])) {
        columns[j] = ColumnFromPositions(k, positions[j]);
      }
      if (narrow) NarrowVoxelColumn(z_lo, z_hi, &columns[j]);
    }
    SampleColumns(columns, width, transposed[i], k.pw, k.ph, k.resampling == 2, acc, stride);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace voxel_kernel_detail
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {
namespace voxel_kernel_detail {

HWY_EXPORT(FillRow);
HWY_EXPORT(FlushRows);
HWY_EXPORT(MakePositionsRow);
HWY_EXPORT(CompiledTarget);
HWY_EXPORT(SampleColumns);

FillRowFn FillRowForActiveTarget() {
  return HWY_DISPATCH_TABLE(FillRow)[hwy::GetChosenTarget().GetIndex()];
}

FlushRowsFn FlushRowsForActiveTarget() {
  return HWY_DISPATCH_TABLE(FlushRows)[hwy::GetChosenTarget().GetIndex()];
}

void MakeVoxelPositionsRow(const VoxelConstants& constants, VoxelAngle angle, int c0, int width,
                           int y, VoxelPositions* out) {
  ApplySimdEnvironmentOnce();
  HWY_DYNAMIC_DISPATCH(MakePositionsRow)(constants, angle, c0, width, y, out);
}

SampleColumnsFn SampleColumnsForActiveTarget() {
  ApplySimdEnvironmentOnce();
  return HWY_DISPATCH_TABLE(SampleColumns)[hwy::GetChosenTarget().GetIndex()];
}

SimdTarget CompiledTargetOfActive() {
  return HWY_DYNAMIC_DISPATCH(CompiledTarget)();
}

}  // namespace voxel_kernel_detail
}  // namespace varnock
#endif  // HWY_ONCE
