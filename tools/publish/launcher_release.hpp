#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/directory.hpp"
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

// What the launchers in the field demand of a newer launcher, beyond its tree limits: the
// game's bundle identifier, "TarnwickLauncher", and the very keys they hold (a new launcher
// with another update.pub is refused; one with another codesign.pub would refuse every game).
struct LauncherExpectations {
    std::string bundleIdentifier;
    std::array<std::uint8_t, 32> updatePublic{};
    std::array<std::uint8_t, 32> sealPublic{};
};

// The launcher's revision from its Info.plist (TarnwickLauncherRevision), refused, naming the
// bundle, when it names none.
std::string launcherRevisionOf(const std::filesystem::path& bundle);

// Everything the launchers would refuse in this bundle, refused before anything is written
// (naming the limit or the key and what to do); returns its revision.
std::string checkLauncherBundle(const std::filesystem::path& bundle, const LauncherExpectations& expected);

// A launcher release made but not yet published: the sealed bundle zipped under one
// top-level "Tarnwick.app" and the signed record naming it.
struct PreparedLauncher {
    LauncherReleaseSummary summary;
    std::vector<std::uint8_t> archive;
    std::string record;  // the signed envelope of manifest.json
};

// Seals the bundle in place, refuses it (naming the limit) when it breaks a limit of a
// launcher tree, zips it and signs the record; nothing is written to the published folder.
PreparedLauncher prepareLauncherRelease(const LauncherReleaseRequest& request, const SigningKey& updateKey,
                                        const SigningKey& sealKey);

// The archive the launchers would fetch, with the seal the bundle would get, without
// sealing the bundle or writing anything: what a dry run reports.
std::int64_t launcherArchiveBytes(const std::filesystem::path& bundle, const SigningKey& sealKey);

// Publishes the archive, then the record that names it, into the published folder.
void writeLauncherRelease(const platform::Directory& output, const std::filesystem::path& shownAs,
                          const PreparedLauncher& launcher);
// The launcher record alone (a record carried forward to a new build names an archive that is there).
void writeLauncherRecord(const platform::Directory& output, const std::filesystem::path& shownAs,
                         const std::string& record);

// prepareLauncherRelease, then writeLauncherRelease into the request's output.
LauncherReleaseSummary publishLauncherRelease(const LauncherReleaseRequest& request, const SigningKey& updateKey,
                                              const SigningKey& sealKey);

}  // namespace tarnwick::publish
