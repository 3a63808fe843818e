#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "platform/directory.hpp"

namespace tarnwick::platform {

// An archive that could not be unpacked: the archive library's own text for a damaged
// archive, or the reason an entry was refused.
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one unpacking may create at most.
struct UnpackLimits {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
};

// Unpacks a zip archive held in memory into the open directory `target` (stands in for
// `ditto -x -k --norsrc`). Everything is created beneath `target` through its descriptor,
// never through a link; resource-fork entries ("__MACOSX/", "._*") are skipped. Directories
// are made 0755 and files 0755 or 0644 by whether the archive marks them executable. An entry
// whose name is absolute or holds "." or "..", a link that, once every entry exists, the
// kernel cannot follow to an entry beneath `target` (through any other link on its way), a
// hard link to a name that is not plain, any other kind of entry, or more than the limits
// allow fails the whole unpacking (never skipped), so no entry can create or change anything
// outside `target`, nor leave a link leading there.
void unpackZip(std::span<const std::uint8_t> archive, const Directory& target, const UnpackLimits& limits);

}  // namespace tarnwick::platform
