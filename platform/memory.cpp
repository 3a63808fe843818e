#include "platform/memory.hpp"

#include <malloc.h>

namespace tarnwick::platform {

namespace {

// Blocks below this come from the heap and are reused after free, instead of each being a
// fresh mapping that is faulted in page by page. It covers the largest buffers of a pass
// (the reader's buffers for a 32 MiB manifest).
constexpr int mappedBlockThreshold = 512 << 20;
// Free memory at the top of the heap goes back to the kernel only beyond this, so the
// reused blocks stay mapped between one chunk and the next.
constexpr int trimThreshold = 1 << 30;
// One pool for every thread: per-thread pools each keep what their thread freed, which added
// 14 MB to the peak of an update over 30,000 files, and the pass's threads take turns more
// than they contend.
constexpr int allocatorPools = 1;

}  // namespace

void reuseFreedMemory() {
    ::mallopt(M_ARENA_MAX, allocatorPools);
    ::mallopt(M_MMAP_THRESHOLD, mappedBlockThreshold);
    ::mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

}  // namespace tarnwick::platform
