#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/manifest.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {

// Where one chunk's bytes can be read: a file and the offset of the chunk's first byte.
// Recorded only after the bytes there were read and hashed to the chunk's digest.
struct Slice {
    FileAt file;
    std::uint64_t offset = 0;
};

// Keyed by views of the offered manifest's digests, which outlives both maps: at 30,000
// chunks a copy of every digest text in each would cost megabytes at an update's peak.
using WantedChunks = std::unordered_map<DigestView, std::int64_t>;  // digest -> size
using FoundSlices = std::unordered_map<DigestView, Slice>;          // digest -> where

// Finds wanted chunks in one existing file. With `info` (the manifest entry the file was
// built from) and a matching size, only the wanted chunks at their listed offsets are read;
// otherwise the file is cut by the content-defined rule. Adds to `into`, never replaces,
// keyed by `wanted`'s own keys; a file that is missing, empty or too large is skipped.
void indexFile(const FileAt& file, const PatchFile* info, const WantedChunks& wanted, FoundSlices& into);

}  // namespace tarnwick
