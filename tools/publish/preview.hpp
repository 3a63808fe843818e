#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/directory.hpp"
#include "records/manifest.hpp"

namespace tarnwick::publish {

// What a build will cost its users under the chunk rule: a user on `from` fetches every
// chunk of `to` that `from` does not hold, each digest once; a fresh install fetches every
// chunk of `to` once.
struct UpdateCost {
    struct ChangedFile {
        std::string path;
        std::int64_t bytes = 0;         // the file's size in the new build
        std::int64_t fetchedBytes = 0;  // of which a user on the old build fetches
    };
    std::int64_t updateBytes = 0;
    std::int64_t updateObjects = 0;
    std::int64_t freshBytes = 0;
    std::int64_t freshObjects = 0;
    std::int64_t totalBytes = 0;
    std::vector<ChangedFile> largestChanges;  // most fetched bytes first
};

UpdateCost updateCost(const PatchManifest& from, const PatchManifest& to, std::size_t largest = 10);

// The manifest of a published folder (its manifest-v2.json, a regular file of at most the
// launcher's envelope size), decoded and checked by the launcher's layout rules. Its
// signature is not verified: the folder is the publisher's own. The second form reads beneath
// the open folder; `shownAs` names it in refusals.
PatchManifest publishedManifest(const std::filesystem::path& folder);
PatchManifest publishedManifest(const platform::Directory& folder, const std::filesystem::path& shownAs);

// A published folder's manifest, or a bundle (a directory holding Contents/) described as
// publishing would describe it.
PatchManifest manifestOf(const std::filesystem::path& folderOrBundle);

std::string costTable(const UpdateCost& cost);
std::string costJson(const UpdateCost& cost);

}  // namespace tarnwick::publish
