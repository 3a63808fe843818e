#pragma once
#include <string>
#include <vector>

#include "platform/directory.hpp"
#include "records/manifest.hpp"

namespace tarnwick {

// A place whose files may hold wanted chunks: a bundle below the installation root, with
// the manifest it was built from when that is known.
struct ChunkSource {
    std::string bundle;
    const PatchManifest* manifest = nullptr;
};

// The chunk sources in search order: the offered release's own bundle, the newest earlier
// release (`previous`, which must outlive the list), then up to six legacy installations.
std::vector<ChunkSource> compatibleSources(const platform::Directory& root, const std::string& offeredIdentity,
                                           const ReadManifest* previous);

}  // namespace tarnwick
