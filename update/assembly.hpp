#pragma once
#include <filesystem>
#include <string>
#include <unordered_map>

#include "records/manifest.hpp"
#include "update/chunk_index.hpp"

namespace tarnwick {

using Baselines = std::unordered_map<std::string, std::filesystem::path>;  // relative path -> earlier file

// Builds the bundle `app` (which must not exist yet) from chunks already on disk: the
// directories parent first, every file written chunk by chunk at its offsets (starting
// from a copy-on-write clone of its baseline where one can be made), cut to size and given
// its mode, then the links. Nothing is hashed here; the caller verifies the result in full.
// Every open refuses links and new files are created exclusively, so nothing planted in the
// staging area can redirect a write.
void assemble(const PatchManifest& manifest, const std::filesystem::path& app, const FoundSlices& pieces,
              const Baselines& baselines);

}  // namespace tarnwick
