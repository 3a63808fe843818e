#pragma once

namespace tarnwick::platform {

// Lets the allocator keep large freed blocks for reuse instead of returning them to the
// kernel at once. An update pass allocates and frees chunk-sized buffers (up to 2 MiB)
// thousands of times; on virtual machines a first touch of fresh memory costs about as
// much as hashing it, so reusing blocks keeps downloads and checks at full speed. Called
// once, by the entry point, before any other thread starts.
void keepLargeFreedBlocks();

}  // namespace tarnwick::platform
