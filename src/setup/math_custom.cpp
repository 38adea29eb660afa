#include "setup/math_custom.h"

#include <cmath>
#include <limits>

#include "core/test_hooks.h"
#include "platform/numeric.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VARNOCK_FFT_AVX2 1
#endif

namespace varnock {
namespace {

// The transform works in 32-bit two's-complement arithmetic: products and
// sums wrap as on the hardware (the inputs stay small enough that they never
// do in practice), spelled out through uint32_t so that no step is undefined.
inline int32_t Wrap(uint32_t value) {
  return static_cast<int32_t>(value);
}
inline int32_t Add(int32_t x, int32_t y) {
  return Wrap(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
}
inline int32_t Sub(int32_t x, int32_t y) {
  return Wrap(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
}
inline int32_t Mul(int32_t x, int32_t y) {
  return Wrap(static_cast<uint32_t>(x) * static_cast<uint32_t>(y));
}

// One butterfly of the pair a, b with the twiddle (s, c). The forward
// direction halves (divisor 2048 against twiddles of 1023), the inverse one
// does not scale (divisor 1024). Divisions truncate toward zero.
template <bool kForward>
inline void Butterfly(FixedComplex* a, FixedComplex* b, int32_t s, int32_t c) {
  int32_t t_re, t_im, a_re, a_im;
  if constexpr (kForward) {
    t_re = Add(Mul(b->re, c), Mul(b->im, s)) / 2048;
    t_im = Sub(Mul(b->im, c), Mul(b->re, s)) / 2048;
    a_re = a->re / 2;
    a_im = a->im / 2;
  } else {
    t_re = Sub(Mul(b->re, c), Mul(b->im, s)) / 1024;
    t_im = Add(Mul(b->im, c), Mul(b->re, s)) / 1024;
    a_re = a->re;
    a_im = a->im;
  }
  b->re = Sub(a_re, t_re);
  b->im = Sub(a_im, t_im);
  a->re = Add(a_re, t_re);
  a->im = Add(a_im, t_im);
}

// The stages: half distance d from 1 up, m = n / 2d groups. The butterflies of
// a stage are independent, so the loops may run in any order.
template <bool kForward>
void ScalarStages(int n, FixedComplex* out, const int32_t* twiddles) {
  for (int d = 1, m = n / 2; d < n; d *= 2, m /= 2) {
    const int span = 2 * d;
    for (int i = 0; i < d; ++i) {
      const int32_t s = twiddles[2 * (i * m)];
      const int32_t c = twiddles[2 * (i * m) + 1];
      FixedComplex* a = out + i;
      for (int j = 0; j < m; ++j, a += span) Butterfly<kForward>(a, a + d, s, c);
    }
  }
}

#ifdef VARNOCK_FFT_AVX2

// Four butterflies at once: a and b hold four complex values each (re, im
// interleaved), ss and cc the sine and cosine of each pair twice. The same
// 32-bit operations as Butterfly, lane by lane, so the results are identical.
template <bool kForward>
__attribute__((target("avx2"))) inline void Butterfly4(__m256i& a, __m256i& b, __m256i ss,
                                                       __m256i cc) {
  const __m256i swapped = _mm256_shuffle_epi32(b, _MM_SHUFFLE(2, 3, 0, 1));  // (im, re)
  const __m256i with_c = _mm256_mullo_epi32(b, cc);                          // (re c, im c)
  const __m256i with_s = _mm256_mullo_epi32(swapped, ss);                    // (im s, re s)
  // Forward: (re c + im s, im c - re s); inverse: (re c - im s, im c + re s).
  const __m256i sign = kForward ? _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1)
                                : _mm256_setr_epi32(-1, 1, -1, 1, -1, 1, -1, 1);
  __m256i t = _mm256_add_epi32(with_c, _mm256_sign_epi32(with_s, sign));
  // Division by 2^k truncating toward zero: add 2^k - 1 to negative values.
  constexpr int kShift = kForward ? 11 : 10;
  t = _mm256_srai_epi32(
      _mm256_add_epi32(t, _mm256_srli_epi32(_mm256_srai_epi32(t, 31), 32 - kShift)), kShift);
  __m256i h = a;
  if constexpr (kForward) h = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_srli_epi32(a, 31)), 1);
  a = _mm256_add_epi32(h, t);
  b = _mm256_sub_epi32(h, t);
}

// Twiddle entries e0 .. e3 as (s, s, ...) and (c, c, ...) lanes.
__attribute__((target("avx2"))) inline void LoadTwiddles(const int32_t* twiddles, int e0, int e1,
                                                         int e2, int e3, __m256i& ss, __m256i& cc) {
  const int32_t* t0 = twiddles + 2 * e0;
  const int32_t* t1 = twiddles + 2 * e1;
  const int32_t* t2 = twiddles + 2 * e2;
  const int32_t* t3 = twiddles + 2 * e3;
  ss = _mm256_setr_epi32(t0[0], t0[0], t1[0], t1[0], t2[0], t2[0], t3[0], t3[0]);
  cc = _mm256_setr_epi32(t0[1], t0[1], t1[1], t1[1], t2[1], t2[1], t3[1], t3[1]);
}

// All stages for n >= 8, four butterflies per step.
template <bool kForward>
__attribute__((target("avx2"))) void Avx2Stages(int n, FixedComplex* out, const int32_t* twiddles) {
  auto* v = reinterpret_cast<__m256i*>(out);  // four complex values per vector
  __m256i ss, cc;
  // d = 1: pairs (2j, 2j + 1), twiddle entry 0 throughout.
  LoadTwiddles(twiddles, 0, 0, 0, 0, ss, cc);
  for (int k = 0; k < n / 4; k += 2) {
    const __m256i x = _mm256_loadu_si256(v + k);      // a0 b0 a1 b1
    const __m256i y = _mm256_loadu_si256(v + k + 1);  // a2 b2 a3 b3
    __m256i a = _mm256_unpacklo_epi64(x, y);          // a0 a2 a1 a3
    __m256i b = _mm256_unpackhi_epi64(x, y);          // b0 b2 b1 b3
    Butterfly4<kForward>(a, b, ss, cc);
    _mm256_storeu_si256(v + k, _mm256_unpacklo_epi64(a, b));
    _mm256_storeu_si256(v + k + 1, _mm256_unpackhi_epi64(a, b));
  }
  // d = 2: pairs (4g + i, 4g + 2 + i), twiddle entry i x n/4.
  LoadTwiddles(twiddles, 0, n / 4, 0, n / 4, ss, cc);
  for (int k = 0; k < n / 4; k += 2) {
    const __m256i x = _mm256_loadu_si256(v + k);      // a0 a1 b0 b1
    const __m256i y = _mm256_loadu_si256(v + k + 1);  // a0' a1' b0' b1'
    __m256i a = _mm256_permute2x128_si256(x, y, 0x20);
    __m256i b = _mm256_permute2x128_si256(x, y, 0x31);
    Butterfly4<kForward>(a, b, ss, cc);
    _mm256_storeu_si256(v + k, _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(v + k + 1, _mm256_permute2x128_si256(a, b, 0x31));
  }
  // d >= 4: four consecutive pairs of a group share nothing but the stage.
  for (int d = 4, m = n / 8; d < n; d *= 2, m /= 2) {
    const int span = 2 * d;
    for (int i = 0; i < d; i += 4) {
      if (m == 1) {
        // The last stage: entries i .. i + 3 lie side by side, (s, c) each.
        const __m256i sc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(twiddles + 2 * i));
        ss = _mm256_shuffle_epi32(sc, _MM_SHUFFLE(2, 2, 0, 0));
        cc = _mm256_shuffle_epi32(sc, _MM_SHUFFLE(3, 3, 1, 1));
      } else {
        LoadTwiddles(twiddles, i * m, (i + 1) * m, (i + 2) * m, (i + 3) * m, ss, cc);
      }
      for (FixedComplex* a_at = out + i; a_at < out + n; a_at += span) {
        auto* a_ptr = reinterpret_cast<__m256i*>(a_at);
        auto* b_ptr = reinterpret_cast<__m256i*>(a_at + d);
        __m256i a = _mm256_loadu_si256(a_ptr);
        __m256i b = _mm256_loadu_si256(b_ptr);
        Butterfly4<kForward>(a, b, ss, cc);
        _mm256_storeu_si256(a_ptr, a);
        _mm256_storeu_si256(b_ptr, b);
      }
    }
  }
}

bool CpuHasAvx2() {
  __builtin_cpu_init();  // may run before the constructors that would do it
  return __builtin_cpu_supports("avx2");
}

#else

bool CpuHasAvx2() {
  return false;
}

#endif

const bool g_has_vector_path = CpuHasAvx2();

template <bool kForward>
void Stages(int n, FixedComplex* out, const int32_t* twiddles) {
#ifdef VARNOCK_FFT_AVX2
  if (n >= 8 && g_has_vector_path && !TestHookFires(kFftPlainLoopsHook)) {
    Avx2Stages<kForward>(n, out, twiddles);
    return;
  }
#endif
  ScalarStages<kForward>(n, out, twiddles);
}

}  // namespace

void BuildBitReversal(int log2n, int32_t* table) {
  const int n = 1 << log2n;
  for (int i = 0; i < n; ++i) {
    int32_t reversed = 0;
    for (int j = 0; j < log2n; ++j) {
      if (i & (1 << j)) reversed |= 1 << (log2n - 1 - j);
    }
    table[i] = reversed;
  }
}

void BuildTwiddles(int log2n, int32_t* table) {
  const int n = 1 << log2n;
  for (int i = 0; i < n / 2; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(n) * 2.0 * kPi;
    table[2 * i] = TruncToInt32(std::sin(x) * 1023.0);
    table[2 * i + 1] = TruncToInt32(std::cos(x) * 1023.0);
  }
}

void BuildFilterResponse(int log2n, int enabled, double pwr, double freq, int32_t* table) {
  const int n = 1 << log2n;
  if (enabled == 0) {
    for (int i = 0; i < n; ++i) table[i] = 1024;
    return;
  }
  // Frequency index of every bin, mirrored so that bin n-1 faces bin 0.
  for (int i = 0; i < n / 2; ++i) {
    const int32_t f = static_cast<int32_t>(static_cast<int64_t>(i) * 2048 / n);
    table[i] = f;
    table[n - 1 - i] = f;
  }
  for (int j = 0; j < n; ++j) {
    const double angle = table[j] * freq * kPi * (1.0 / 1024.0);
    table[j] = TruncToInt32(std::pow(std::sin(angle), pwr) * 1024.0);
  }
}

void BuildEdgeWindow(int log2n, int enabled, int ramp, int32_t* table) {
  const int n = 1 << log2n;
  if (enabled == 0) ramp = 0;
  if (2 * static_cast<int64_t>(ramp) > n) ramp = n / 2;
  for (int i = 0; i < n; ++i) table[i] = 255;
  for (int i = 0; i < ramp; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(ramp) * kPi;
    const int32_t w = TruncToInt32(127.5 - std::cos(x) * 127.5);
    table[i] = w;
    if (i > 0) table[n - i] = w;
  }
}

void FixedFft(int direction, int log2n, int stride, const FixedComplex* input, FixedComplex* output,
              const int32_t* bitrev, const int32_t* twiddles) {
  const int n = 1 << log2n;
  const int64_t step = stride;
  for (int k = 0; k < n; ++k) output[k] = input[step * bitrev[k]];
  if (direction > 0) {
    Stages<true>(n, output, twiddles);
  } else {
    Stages<false>(n, output, twiddles);
  }
}

bool FixedFftHasVectorPath() {
  return g_has_vector_path;
}

}  // namespace varnock
