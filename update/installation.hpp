#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/directory.hpp"
#include "platform/unique_fd.hpp"
#include "records/manifest.hpp"

namespace tarnwick {

// Where everything lives below the installation root.
namespace layout {
inline constexpr std::string_view state = "v2";
inline constexpr std::string_view lock = "v2/update.lock";
inline constexpr std::string_view currentRecord = "v2/current.json";
inline constexpr std::string_view releases = "v2/releases";
inline constexpr std::string_view partialObjects = "v2/partial-objects";
inline constexpr std::string_view acceptedSequence = "v2/accepted-sequence";
inline constexpr std::string_view legacyRecord = "current.json";
inline constexpr std::string_view stagePrefix = ".stage-";
inline constexpr std::string_view bundleName = "Tarnwick.app";
inline constexpr std::string_view releaseRecord = "release.json";

// v2/releases/<identity>, and the game bundle in it.
std::string releaseDirectory(std::string_view identity);
std::string releaseBundle(std::string_view identity);
}  // namespace layout

// Size caps on record files, tested before a byte of them is read.
inline constexpr std::int64_t manifestRecordLimit = 33'554'432;
inline constexpr std::int64_t legacyRecordLimit = 16'384;
// The accepted sequence is the decimal text of a positive signed 64-bit number.
inline constexpr std::int64_t acceptedSequenceLimit = 19;

// The verified game an update pass leaves behind.
struct InstalledGame {
    std::filesystem::path url;     // v2/releases/<identity>/Tarnwick.app below the resolved root
    std::int64_t sequence = 0;
    std::int64_t downloaded = 0;   // bytes fetched in this pass
    std::int64_t reused = 0;       // the build's total bytes less what was fetched
};

// A staged, verified launcher of the revision the offered build needs.
struct NewerLauncher {
    std::filesystem::path bundle;
};

using PatchResult = std::variant<NewerLauncher, InstalledGame>;

// A place whose files may hold wanted chunks: a bundle below the installation root, with
// the manifest it was built from when that is known.
struct ChunkSource {
    std::string bundle;
    const PatchManifest* manifest = nullptr;
};

// The installation lock (v2/update.lock, flock exclusive, never waiting): held as long as
// the returned descriptor stays open.
platform::UniqueFd lockInstallation(const platform::Directory& root);

// A signed manifest record read when sane: a regular file within the cap that verifies and
// passes every rule; absent otherwise, without a message.
std::optional<ReadManifest> readManifestRecord(const platform::Directory& root, std::string_view relative,
                                              const std::optional<std::filesystem::path>& updateKey = updateKeyResource());

// The installed release with the highest sequence whose record names its own directory.
std::optional<ReadManifest> newestInstalledRelease(
    const platform::Directory& root, const std::optional<std::filesystem::path>& updateKey = updateKeyResource());

// Refuses an offered build older than (or conflicting with) what is installed, or older than
// the highest sequence this installation has accepted.
void checkNotOlder(const PatchManifest& offered, const std::string& identity,
                   const std::optional<ReadManifest>& newest, const platform::Directory& root,
                   const std::optional<std::filesystem::path>& updateKey = updateKeyResource());

// The highest signed game sequence this installation has accepted (v2/accepted-sequence);
// absent when the file is missing, not a regular file within its cap, or not a sequence.
std::optional<std::int64_t> readAcceptedSequence(const platform::Directory& root);

// Raises the accepted sequence to `sequence` when it holds a lower one or none (an atomic
// write, owner-only); a build once accepted is never followed by an older one.
void raiseAcceptedSequence(const platform::Directory& root, std::int64_t sequence);

// Removes v2/.stage-<UUID> directories left by earlier attempts.
void removeStaleStages(const platform::Directory& root);

// The chunk sources in search order: the offered release's own bundle, the newest earlier
// release (`previous`, which must outlive the list), then up to six legacy installations.
std::vector<ChunkSource> compatibleSources(const platform::Directory& root, const std::string& offeredIdentity,
                                           const ReadManifest* previous);

// Makes release.json of the offered release and v2/current.json hold the offered envelope.
void recordRelease(const platform::Directory& root, const std::string& identity,
                   std::span<const std::uint8_t> envelope, const std::optional<ReadManifest>& current,
                   const std::optional<std::filesystem::path>& updateKey = updateKeyResource());

// After a successful pass: removes releases that are neither offered, nor the one kept,
// nor running, and every digest-named partial object. Never fails.
void pruneInstallation(const platform::Directory& root, const std::filesystem::path& rootPath,
                       const std::string& identity) noexcept;

}  // namespace tarnwick
