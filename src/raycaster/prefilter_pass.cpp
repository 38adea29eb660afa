// The pre-filter pass over the whole volume, in a file of its own: it is
// built with the vectoriser's full cost model (see CMakeLists.txt), and the
// loop is written without branches so that it vectorises. It gives the bytes
// of PrefilterValue exactly.
#include "raycaster/raycasting.h"

namespace varnock {

void PrefilterValues(const PrefilterWindow& w, const int32_t* __restrict values,
                     uint8_t* __restrict bytes, int64_t count) {
  // lo < v < hi (unsigned) holds exactly when d = v - lo - 1 (wrapping) is
  // below hi - lo - 1; when hi <= lo nothing passes. (v - lo) * k is then
  // (d + 1) * k with the same 32-bit wrap.
  const uint32_t first = w.lo + 1u;
  const uint32_t range = w.hi > w.lo ? w.hi - w.lo - 1u : 0u;
  const uint32_t k = w.k;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t d = static_cast<uint32_t>(values[i]) - first;
    const uint32_t byte = ((d + 1u) * k) >> 12;
    bytes[i] = static_cast<uint8_t>(d < range ? byte : 0u);
  }
}

}  // namespace varnock
