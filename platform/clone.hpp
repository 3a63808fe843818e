#pragma once

namespace tarnwick::platform {

// Makes the empty file open as `destination` a copy-on-write clone of the file open as
// `source` (no data copied). Returns false, leaving the destination empty, when the clone
// cannot be made (for example on a file system without clones, such as ext4); the caller
// then writes the file itself. Working on descriptors, the clone lands in exactly the file
// the caller created, wherever a path may point meanwhile.
bool cloneInto(int destination, int source) noexcept;

}  // namespace tarnwick::platform
