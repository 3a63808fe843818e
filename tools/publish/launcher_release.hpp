#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/publish/signing_key.hpp"

namespace tarnwick::publish {

struct LauncherReleaseRequest {
    std::filesystem::path bundle;  // a built launcher bundle (Tarnwick.app)
    std::filesystem::path output;  // the published folder: receives releases/<sha256>.zip and manifest.json
    std::string version;
    std::int64_t sequence = 0;     // the game build's sequence that names this launcher
};

struct LauncherReleaseSummary {
    std::string revision;
    std::string treeDigest;
    std::string archiveDigest;
    std::int64_t archiveBytes = 0;
};

// Seals the launcher bundle, refuses it (naming the limit) when it breaks a limit of a
// launcher tree, zips it with exactly one top-level "Tarnwick.app", and publishes the
// archive and then the signed launcher record that names it.
LauncherReleaseSummary publishLauncherRelease(const LauncherReleaseRequest& request, const SigningKey& updateKey,
                                              const SigningKey& sealKey);

}  // namespace tarnwick::publish
