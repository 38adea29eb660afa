/*
 * Estimates how many bytes a run holds at its peak, finds out from /proc, the cgroup file system
 * and getrlimit how much the process may still take, and refuses the run when the need is larger.
 * Each source is reduced to a MemoryLimit, and CheckMemory compares the need with the smallest of
 * them. A source that cannot be read or sets no cap yields kNoLimit, the largest 64-bit value, so
 * it never wins the comparison and a missing system file does not block a run. MeminfoLimit and
 * CgroupLimit work on text handed to them, apart from the reading of the files.
 */
#include "cli/memory_check.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/status_sink.h"
#include "engine/backprojection.h"

namespace varnock {
namespace {

constexpr uint64_t kPointer = sizeof(void*);
// cgroup version 1 writes "no limit" as a page-rounded 2^63 - 1.
constexpr uint64_t kHugeLimit = uint64_t{1} << 60;

uint64_t Cube(int64_t n) {
  return static_cast<uint64_t>(n) * n * n;
}

// The first number in text (kNoLimit when there is none).
uint64_t NumberIn(const std::string& text) {
  const size_t start = text.find_first_of("0123456789");
  if (start == std::string::npos) return kNoLimit;
  uint64_t value = 0;
  for (size_t i = start; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Stops before the next step could wrap: up to (kNoLimit - 9) / 10, ten times the value plus
    // any digit still fits in 64 bits. A larger number counts as no limit.
    if (value > (kNoLimit - 9) / 10) return kNoLimit;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return value;
}

// The number after "key" at a line start in a "key value" text (kNoLimit
// when missing); used for meminfo ("Key:") and memory.stat ("key ").
uint64_t KeyedNumber(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only a prefix is compared, so the key must bring its own terminator, the colon or the space;
    // without it a longer name with the same beginning would match too. The first matching line
    // wins.
    if (line.compare(0, key.size(), key) == 0) return NumberIn(line.substr(key.size()));
  }
  return kNoLimit;
}

// A small system file, read to its end: the files of /proc and /sys tell
// no size, so they are streamed ("" when missing).
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The memory cgroup of this process: version 2 ("0::/path") checked at its
// own level and every level above, else version 1 ("N:...memory...:/path").
std::vector<MemoryLimit> CgroupLimits() {
  std::vector<MemoryLimit> limits;
  std::istringstream lines(ReadText("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // An empty controller field marks the version 2 line. For /a/b the loop reads /a/b, /a and
    // then the root, because a cap on an ancestor binds this process as well; a level without
    // memory.max is passed over and the climb goes on.
    if (controllers.empty()) {
      for (;;) {
        const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        const std::string limit = ReadText(dir + "/memory.max");
        if (!limit.empty()) {
          limits.push_back(CgroupLimit(limit, ReadText(dir + "/memory.current"),
                                       ReadText(dir + "/memory.stat"),
                                       "the cgroup's memory limit, " + dir + "/memory.max"));
        }
        if (path.empty() || path == "/") break;
        path = path.substr(0, path.find_last_of('/'));
        if (path.empty()) path = "/";
      }
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      for (const std::string& dir :
           {"/sys/fs/cgroup/memory" + path, std::string("/sys/fs/cgroup/memory")}) {
        // The controller's root is tried only when the process's own path has no limit file; the
        // first one found ends the search.
        const std::string limit = ReadText(dir + "/memory.limit_in_bytes");
        if (limit.empty()) continue;
        limits.push_back(CgroupLimit(
            limit, ReadText(dir + "/memory.usage_in_bytes"), ReadText(dir + "/memory.stat"),
            "the cgroup's memory limit, " + dir + "/memory.limit_in_bytes"));
        break;
      }
    }
  }
  return limits;
}

MemoryLimit AddressSpaceLimit() {
  struct rlimit limit = {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MemoryLimit();
  const uint64_t vm_kib = KeyedNumber(ReadText("/proc/self/status"), "VmSize:");
  // VmSize is given in KiB. When it cannot be read, nothing counts as used and the whole limit is
  // taken as free.
  const uint64_t used = vm_kib == kNoLimit ? 0 : vm_kib * 1024;
  const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
  return MemoryLimit{cap > used ? cap - used : 0, "the address-space limit, ulimit -v"};
}

}  // namespace

// With volume 100, file 60, projections 20, processing 50 and viewing 30, the projections' side is
// 20 + 50 = 70, which beats the file's 60, so the peak is 170.
uint64_t MemoryNeed::Peak() const {
  return volume + std::max(file, projections + std::max(processing, viewing));
}

// Every part is listed in full although Peak counts only the larger of some, so the figures may
// add up to more than the total shown with them.
std::string MemoryNeed::Parts() const {
  const std::pair<const char*, uint64_t> parts[] = {{"projections", projections},
                                                    {"volume", volume},
                                                    {"accumulation buffers", processing},
                                                    {"render buffers", viewing},
                                                    {"volume file", file}};
  std::string text;
  for (const auto& [name, bytes] : parts) {
    if (bytes == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::string(name) + " " + ByteText(bytes);
  }
  return text;
}

// That makes 3 bytes per pixel, or 7 with the four-byte float. 360 projections of 256 x 256 take
// 67.5 MiB without the floats and 157.5 MiB with them.
uint64_t ProjectionBytes(const ScanShape& scan) {
  // An 8-bit original and a 16-bit working image each, and the float values
  // of scanner input.
  return static_cast<uint64_t>(scan.count) * scan.width * scan.height * (scan.reals ? 7 : 3);
}

// For n = 256 and 8-byte pointers, the values take 64 MiB and the n + n * n table entries about
// 0.5 MiB.
uint64_t VolumeBytes(int64_t n) {
  return Cube(n) * sizeof(int32_t) + static_cast<uint64_t>(n + n * n) * kPointer;
}

// Voxel driven costs the same for any thread count, while ray driven takes a whole int32 volume
// per thread: at n = 256, four threads need 256 MiB before the ray table. The lower bounds on
// threads and rays keep a negative number from turning into a huge unsigned one.
uint64_t ProcessingBytes(const ScanShape& scan, int64_t n, bool ray_driven, int threads,
                         int multisample) {
  if (!ray_driven) return Cube(n) * sizeof(int32_t) + static_cast<uint64_t>(n);
  const int m = std::clamp(multisample, 1, 10);
  const int64_t rays = RayTableSize(static_cast<int>(scan.width), static_cast<int>(scan.height), m);
  return static_cast<uint64_t>(std::max(threads, 1)) * Cube(n) * sizeof(int32_t) +
         static_cast<uint64_t>(std::max<int64_t>(rays, 0)) * sizeof(RaySample);
}

// Each pixel costs 8 + 3 = 11 bytes, so a 1000 x 1000 view adds 11,000,000 bytes to the part that
// depends on n.
uint64_t RenderBytes(int64_t n, int64_t width, int64_t height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  // The byte volume with its tables, two halves of int32 values, the picture.
  return Cube(n) + static_cast<uint64_t>(n + n * n) * kPointer + pixels * 2 * sizeof(int32_t) +
         pixels * 3;
}

uint64_t MeminfoBytes(const std::string& meminfo, const std::string& key) {
  const uint64_t kib = KeyedNumber(meminfo, key + ":");
  return kib == kNoLimit ? kNoLimit : kib * 1024;
}

MemoryLimit MeminfoLimit(const std::string& meminfo) {
  const uint64_t available = MeminfoBytes(meminfo, "MemAvailable");
  // Without MemAvailable there is nothing to judge by, hence no limit; a missing SwapFree merely
  // counts as no swap.
  if (available == kNoLimit) return MemoryLimit();
  const uint64_t swap = MeminfoBytes(meminfo, "SwapFree");
  return MemoryLimit{available + (swap == kNoLimit ? 0 : swap),
                     "free memory and swap, MemAvailable + SwapFree in /proc/meminfo"};
}

// A limit of 1024 MiB with 700 MiB in use, 200 MiB of it inactive file cache, leaves 1024 - 500 =
// 524 MiB.
MemoryLimit CgroupLimit(const std::string& limit, const std::string& usage, const std::string& stat,
                        const std::string& what) {
  const uint64_t cap = limit.compare(0, 3, "max") == 0 ? kNoLimit : NumberIn(limit);
  if (cap == kNoLimit || cap >= kHugeLimit) return MemoryLimit();
  uint64_t used = NumberIn(usage);
  if (used == kNoLimit) used = 0;
  uint64_t droppable = KeyedNumber(stat, "inactive_file ");
  if (droppable == kNoLimit) droppable = KeyedNumber(stat, "total_inactive_file ");
  // Usage and statistics are read one after the other and may disagree; the minimum keeps the
  // unsigned subtraction from wrapping below zero.
  if (droppable != kNoLimit) used -= std::min(used, droppable);
  return MemoryLimit{cap > used ? cap - used : 0, what};
}

MemoryLimit Tightest(const std::vector<MemoryLimit>& limits) {
  MemoryLimit tightest;
  for (const MemoryLimit& limit : limits) {
    // The comparison is strict, so the first of equal limits is kept and named in the message;
    // CurrentMemoryLimits puts the cgroup's first.
    if (limit.bytes < tightest.bytes) tightest = limit;
  }
  return tightest;
}

std::vector<MemoryLimit> CurrentMemoryLimits() {
  std::vector<MemoryLimit> limits = CgroupLimits();
  limits.push_back(MeminfoLimit(ReadText("/proc/meminfo")));
  limits.push_back(AddressSpaceLimit());
  return limits;
}

std::string NotEnoughMemoryText(const MemoryNeed& need, const MemoryLimit& limit) {
  return "not enough memory: about " + ByteText(need.Peak()) + " is needed (" + need.Parts() +
         "), only " + ByteText(limit.bytes) + " is available (" + limit.what + ")";
}

// The limits are read afresh on each call and nothing is reserved, so the answer holds for that
// moment only. A need equal to the limit passes.
int CheckMemory(const char* command, const MemoryNeed& need) {
  const MemoryLimit limit = Tightest(CurrentMemoryLimits());
  if (need.Peak() <= limit.bytes) return 0;
  PrintMessage(command, NotEnoughMemoryText(need, limit));
  return 1;
}

std::string ByteText(uint64_t bytes) {
  const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // TiB is the last unit, so larger amounts just show a larger number. Rounding comes after the
  // unit is chosen: 1,048,575 bytes print as "1024.0 KiB".
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace varnock
