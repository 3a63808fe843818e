#pragma once
#include <filesystem>

namespace tarnwick::platform {

// Creates `destination` as a copy-on-write clone of `source` (no data copied), never
// following a link at either end and never replacing an existing file. Returns false, with
// nothing left behind, when the clone cannot be made (for example on a file system
// without clones, such as ext4); the caller then writes the file itself.
bool cloneFile(const std::filesystem::path& source, const std::filesystem::path& destination) noexcept;

}  // namespace tarnwick::platform
