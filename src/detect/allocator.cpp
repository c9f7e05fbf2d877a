#include "detect/allocator.h"

#include <malloc.h>

namespace brevakt::detect {

void tuneAllocatorForFrames() {
  // 32 MB is glibc's upper bound for the mmap threshold; trimming waits for 256 MB of free top.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

void returnFreedMemory() {
  malloc_trim(0);
}

}  // namespace brevakt::detect
