#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "records/manifest.hpp"
#include "records/release.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/progress.hpp"
#include "tools/publish/signing_key.hpp"

namespace tarnwick::publish {

// What players see now in a published folder: its signed records, verified with the
// publisher's update key (the launchers in the field accept no other).
struct LiveFolder {
    std::optional<PatchManifest> build;      // manifest-v2.json
    std::optional<LegacyRelease> launcher;   // manifest.json
};

// Reads nothing and creates nothing when the folder does not exist yet.
LiveFolder readLiveFolder(const std::filesystem::path& output, const SigningKey& updateKey);

enum class Writing { publish, dryRun };

// The keys of one command: the update key signs; the seal key's public half checks seals;
// the seal key itself only where a launcher bundle is sealed.
struct ReleaseKeys {
    const SigningKey& update;
    std::array<std::uint8_t, 32> sealPublic{};
    const SigningKey* seal = nullptr;
};

struct GameRelease {
    std::filesystem::path bundle;
    std::filesystem::path output;
    std::string version;
    std::int64_t sequence = 0;
    std::string bundleIdentifier;                         // the game's, as the launchers were built with
    std::optional<std::string> launcherRevision;          // names the players' launcher ...
    std::optional<std::filesystem::path> launcherBundle;  // ... or publishes this one with the build
    Writing writing = Writing::publish;
};

// Checks everything the launchers would refuse (seal, identifier, layout and limits,
// sequence, launcher revision and record) before anything is written, then publishes the
// objects, the launcher archive and record (new, or carried forward to this build), and the
// manifest last. Returns what to tell the publisher.
std::string releaseGame(const GameRelease& release, const ReleaseKeys& keys, ProgressDisplay display);

struct LauncherRelease {
    std::filesystem::path bundle;
    std::filesystem::path output;
    std::string version;
    std::int64_t sequence = 0;
    std::string bundleIdentifier;
    Writing writing = Writing::publish;
};

// The same for a launcher alone: its record must name the live build with the live build's
// revision, or a build above it (the one to publish next).
std::string releaseLauncher(const LauncherRelease& release, const ReleaseKeys& keys);

}  // namespace tarnwick::publish
