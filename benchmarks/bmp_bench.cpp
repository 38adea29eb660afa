// Projection image decoding speed: ReadBmpIntensity on 512 x 512 files of 8
// and 24 bits per pixel, in bytes of file per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bmp.h"

namespace {

// A scratch folder for the benchmark files, removed at the end.
class BenchFolder {
 public:
  BenchFolder() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string of its
    // own. On failure path_ stays empty, which is what the benchmark tests.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varnock_bmp_bench_XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~BenchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_ReadBmpIntensity(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const int size = 512;
  BenchFolder folder;
  if (folder.path().empty()) {
    state.SkipWithError("cannot create a scratch folder");
    return;
  }
  const std::string path = folder.path() + "/projection.bmp";
  // A row takes 512 or 1536 bytes, both multiples of four, so tightly packed rows already have the
  // row alignment BMP requires.
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * (bits / 8));
  // 512 * 31 is a multiple of 256, so i * 31 alone would repeat every 512 bytes; i >> 9 shifts
  // each such run by one (byte 0 is 0, byte 512 is 1).
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  uint32_t palette[256];
  // Grey ramp: the index goes into all three colour bytes, so 0x80 becomes 0x808080.
  for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x010101;
  const bool written = (bits == 8 ? varnock::WriteBmp8(path, size, size, pixels.data(), palette)
                                  : varnock::WriteBmp24(path, size, size, pixels.data())) == 0;
  if (!written) {
    state.SkipWithError("cannot write the test file");
    return;
  }
  const auto file_bytes = static_cast<int64_t>(std::filesystem::file_size(path));

  varnock::IntensityImage image;
  for (auto _ : state) {
    const varnock::BmpError error = varnock::ReadBmpIntensity(path, &image);
    if (error != varnock::BmpError::kNone) {
      state.SkipWithError(varnock::BmpErrorText(error));
      return;
    }
    benchmark::DoNotOptimize(image.pixels.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * file_bytes);
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
}
BENCHMARK(BM_ReadBmpIntensity)->Arg(8)->Arg(24)->ArgName("bits")->Unit(benchmark::kMicrosecond);

}  // namespace
