#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/directory.hpp"
#include "records/manifest.hpp"
#include "update/assembly.hpp"
#include "update/chunk_index.hpp"
#include "update/chunk_sources.hpp"

namespace tarnwick {

// Whether a file cloned from another shares its blocks (a file system with clones); only
// then is an earlier file at a path of the new build worth starting from.
enum class Clones { shareSpace, copyEverything };

// Where the offered build's chunks will come from.
struct ReusePlan {
    FoundSlices pieces;               // chunks found on disk
    Baselines baselines;              // starting points for new files, where clones share space
    std::vector<PatchChunk> missing;  // chunks nothing on disk holds, in the order files need them
};

// Finds every chunk of the offered manifest that is already on disk: first the partial
// objects of an earlier pass (re-verified; unusable digest-named ones are removed), then
// the sources in order, each walked once, the paths the new build lists first, until every
// chunk is found. Each digest is wanted once. `offeredBundle` is the offered release's
// bundle below the root, whose files are read along the offered manifest's chunk lists.
// Baselines are collected only where clones share space: elsewhere a clone copies every
// byte, so a file is written from its chunks anyway and a baseline would only take memory.
ReusePlan locatePieces(const PatchManifest& manifest, const std::string& offeredBundle,
                       const std::vector<ChunkSource>& sources, const platform::Directory& root,
                       const std::shared_ptr<const platform::Directory>& partialObjects, Clones clones);

}  // namespace tarnwick
