#pragma once
#include <cstdint>
#include <filesystem>

#include "platform/directory.hpp"
#include "records/manifest.hpp"
#include "records/patch_error.hpp"
#include "update/reuse_plan.hpp"

namespace tarnwick {

// What rebuilding the offered build takes on disk at its peak: the chunks still to be
// downloaded (kept as partial objects until the build is in place) and the staged copy,
// less the data that staged files share with their baselines when clones share space.
// Every file is counted in whole blocks, so the estimate errs on the side of room.
[[nodiscard]] std::int64_t bytesNeededToInstall(const PatchManifest& manifest, const ReusePlan& plan, Clones clones);

// "There is not enough free space in FOLDER: 12.3 MB more is needed."
[[nodiscard]] PatchError notEnoughSpace(const std::filesystem::path& folder, std::int64_t more);

// A disk that filled up during the pass although the estimate fitted: how much more is
// needed when the file system says so, otherwise that it is full.
[[nodiscard]] PatchError diskFilledUp(const platform::Directory& root, const std::filesystem::path& folder,
                                      std::int64_t needed);

// Refuses, before anything is downloaded or staged, when the file system holding `root`
// (the folder `folder`) has less room than `needed`.
void requireFreeSpace(const platform::Directory& root, const std::filesystem::path& folder, std::int64_t needed);

}  // namespace tarnwick
