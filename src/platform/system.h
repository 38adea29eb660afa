// Clock, sleeping, processor count and thread priority.
#pragma once

#include <cstdint>

namespace varnock {

// Milliseconds of a monotonic clock, wrapping at 2^32 like a 32-bit tick count.
uint32_t MilliClock();
// Sleeps ms milliseconds; 0 only yields the processor.
void SleepMs(int ms);
// Number of processors the system reports (at least 1).
int ProcessorCount();
// Best effort: moves the calling thread one step below normal priority.
void LowerCurrentThreadPriority();
// Best effort: asks for large pages behind the whole 2 MiB blocks of an
// allocation not yet touched (fewer address-translation misses when a
// buffer is read far apart); the contents are not changed.
void AdviseLargePages(void* start, uint64_t bytes);

}  // namespace varnock
