#pragma once

namespace tarnwick::platform {

// Lets the allocator keep freed memory for reuse by any thread instead of returning it to the
// kernel at once or holding it per thread. An update pass allocates and frees chunk-sized
// buffers (up to 2 MiB) thousands of times; on virtual machines a first touch of fresh memory
// costs about as much as hashing it, so reusing blocks keeps downloads and checks at full
// speed. And the memory one thread frees (a manifest, the reuse plan) is what the next
// phase's threads allocate, so one shared pool keeps the peak near what is live at once.
// Called once, by the entry point, before any other thread starts.
void reuseFreedMemory();

}  // namespace tarnwick::platform
