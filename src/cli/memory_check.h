// The memory check before a big allocation: what a run will hold at its
// peak, estimated from the setup (projections, volume, the processing job's
// accumulation buffers, the render job's buffers), against what the system
// lets the process have, so that "not enough memory" comes at once instead
// of the system killing the process half-way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnock {

constexpr uint64_t kNoLimit = UINT64_MAX;

// The projection images of a scan: how many, and their size in pixels.
struct ScanShape {
  int64_t count = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool reals = false;  // float projections kept beside (16-bit or float TIFF, flat field)
};

struct MemoryNeed {
  uint64_t projections = 0;  // the original images and the working images
  uint64_t volume = 0;       // the published volume and its tables
  uint64_t processing = 0;   // the processing job's accumulation buffers and ray table
  uint64_t viewing = 0;      // the render job's byte volume and image buffers
  uint64_t file = 0;         // a raw volume file, read whole before it is published

  // The most held at once: the volume with either the file while it is read
  // or the projections with the larger of processing and viewing (the
  // processing buffers are released before a view is drawn).
  uint64_t Peak() const;
  // "projections 6.8 MiB, volume 244.8 MiB, accumulation buffers 488.3 MiB":
  // the parts that are not zero.
  std::string Parts() const;
};

// Bytes of the parts, as the jobs allocate them.
uint64_t ProjectionBytes(const ScanShape& scan);
uint64_t VolumeBytes(int64_t n);
// "Ray driven": a buffer per worker and the ray table; "Voxel driven": one buffer.
uint64_t ProcessingBytes(const ScanShape& scan, int64_t n, bool ray_driven, int threads,
                         int multisample);
uint64_t RenderBytes(int64_t n, int64_t width, int64_t height);

// A limit on the memory the process may still take, and what sets it.
struct MemoryLimit {
  uint64_t bytes = kNoLimit;
  std::string what;
};

// The value of a /proc/meminfo key in bytes (kNoLimit when missing).
uint64_t MeminfoBytes(const std::string& meminfo, const std::string& key);
// MemAvailable + SwapFree of a /proc/meminfo text.
MemoryLimit MeminfoLimit(const std::string& meminfo);
// A cgroup's room: limit less usage, page cache that may be dropped
// (inactive_file of the memory.stat text) counted as free. A limit text of
// "max" or beyond 2^60 is no limit.
MemoryLimit CgroupLimit(const std::string& limit, const std::string& usage, const std::string& stat,
                        const std::string& what);
// The smallest of the limits (kNoLimit when there is none).
MemoryLimit Tightest(const std::vector<MemoryLimit>& limits);

// The limits in force now: free memory and swap (/proc/meminfo), the memory
// cgroup's limit (version 2 up the tree, or version 1), and the address-space
// limit (RLIMIT_AS less the address space in use).
std::vector<MemoryLimit> CurrentMemoryLimits();

// "not enough memory: about 1.2 GiB is needed (projections ..., volume ...),
// only 512.0 MiB is available (the address-space limit, ulimit -v)".
std::string NotEnoughMemoryText(const MemoryNeed& need, const MemoryLimit& limit);
// 0 when the need fits the current limits; else prints the text for
// command and returns 1.
[[nodiscard]] int CheckMemory(const char* command, const MemoryNeed& need);

// "1.5 GiB", "244.1 MiB", "12.0 KiB", "100 bytes".
std::string ByteText(uint64_t bytes);

}  // namespace varnock
