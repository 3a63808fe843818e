/*
 * Keeps the on-disk state of an installation: the exclusive update lock, signed release records
 * under v2, the accepted-sequence floor against older builds, chunk sources and clean-up.
 * readRecordBytes reads each record file after testing its size against a cap. readManifestRecord
 * and readLegacyRecord then verify the bytes and turn any failure into absence.
 * newestInstalledRelease picks the highest sequence among releases whose record names its own
 * directory, and checkNotOlder compares an offered build with it, with the legacy record and with
 * the accepted sequence. recordRelease, raiseAcceptedSequence and pruneInstallation write the
 * outcome and remove what is no longer kept.
 */
#include "update/installation.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "build_settings.hpp"
#include "platform/applications.hpp"
#include "platform/files.hpp"
#include "platform/info_plist.hpp"
#include "platform/uuid.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "records/release.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {

namespace layout {

// Joins with '/', so identity "abc" gives "v2/releases/abc"; the identity is not checked here.
std::string releaseDirectory(std::string_view identity) { return std::string(releases) + "/" + std::string(identity); }

// For identity "abc" this gives "v2/releases/abc/" followed by bundleName.
std::string releaseBundle(std::string_view identity) {
    return releaseDirectory(identity) + "/" + std::string(bundleName);
}

}  // namespace layout

namespace {

// Legacy installations examined closely, most recently modified first.
constexpr std::size_t legacyCandidates = 6;
// Relative to a digest-named entry at the root, so it already includes the bundle directory name.
constexpr std::string_view legacyGameData = "Tarnwick.app/Contents/Resources/Tarnwick.pck";
// Owner read and write only, for both the lock and the records.
constexpr mode_t lockMode = 0600;
constexpr mode_t recordMode = 0600;
constexpr const char* olderOrConflicting = "The service supplied an older or conflicting signed build.";

// The bytes of a record file when it is a regular file within `limit`; read through the
// root without following a link.
std::optional<std::vector<std::uint8_t>> readRecordBytes(const platform::Directory& root, std::string_view relative,
                                                         std::int64_t limit) {
    // The cap is tested on the measured node before anything is opened, and a link or directory at
    // the path gives no bytes.
    const auto found = node(root, relative);
    if (!found || found->type != NodeType::regular || found->size > limit) return std::nullopt;
    try {
        const FileHandle handle = openRegular(root, relative);
        // As much as the file held when measured, and one byte more to notice one that grew
        // (reading up to the cap would touch the whole cap's worth of memory every time).
        auto bytes = readSlice(handle, 0, static_cast<std::size_t>(found->size) + 1);
        // Refused only when more bytes came back than the cap allows.
        if (static_cast<std::int64_t>(bytes.size()) > limit) return std::nullopt;
        return bytes;
    } catch (...) {
        // Failure to open or read counts as no record.
        return std::nullopt;
    }
}

std::optional<LegacyRelease> readLegacyRecord(const platform::Directory& root,
                                              const std::optional<std::filesystem::path>& updateKey) {
    // The legacy record lies at the root itself, not under v2.
    const auto bytes = readRecordBytes(root, layout::legacyRecord, legacyRecordLimit);
    if (!bytes) return std::nullopt;
    try {
        // A record that fails to verify or parse is treated as absent, so a damaged legacy record
        // only drops the legacy check.
        return LegacyRelease::read(*bytes, updateKey);
    } catch (...) {
        return std::nullopt;
    }
}

// A sequence as the accepted-sequence file holds it: decimal digits only, at least 1.
std::optional<std::int64_t> parseSequence(std::span<const std::uint8_t> bytes) {
    const auto* first = reinterpret_cast<const char*>(bytes.data());
    const auto* last = first + bytes.size();
    // Empty input and any non-digit, such as a sign, space or newline, are refused before parsing;
    // "+5" and "5\n" give nothing.
    if (first == last || !std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t sequence = 0;
    const auto [end, error] = std::from_chars(first, last, sequence);
    // An out-of-range value makes from_chars report an error; "0" is refused, while "42" gives 42.
    if (error != std::errc() || end != last || sequence < 1) return std::nullopt;
    return sequence;
}

bool isDirectory(const platform::Directory& root, std::string_view relative) {
    const auto found = node(root, relative);
    return found && found->type == NodeType::directory;
}

// A legacy bundle qualifies when it carries the game's data file and identifier.
bool isLegacyGame(const platform::Directory& root, const std::string& entry) {
    // The data file must be a regular file before the bundle's property list is read.
    const auto data = node(root, entry + "/" + std::string(legacyGameData));
    if (!data || data->type != NodeType::regular) return false;
    // Any exception while reading the identifier disqualifies the entry.
    try {
        const auto identifier = platform::bundleString(root.subdirectory(entry + "/" + std::string(layout::bundleName)),
                                                       "CFBundleIdentifier");
        return identifier && *identifier == settings::gameBundleIdentifier;
    } catch (...) {
        return false;
    }
}

std::vector<std::string> legacySources(const platform::Directory& root) {
    std::vector<std::string> names;
    try {
        // An unreadable root yields no legacy sources.
        names = root.names();
    } catch (...) {
        return {};
    }
    std::vector<std::pair<std::string, std::int64_t>> entries;  // name, modification time
    for (const std::string& name : names) {
        if (!isDigest(name)) continue;
        const auto info = root.status(name);
        if (!info || !S_ISDIR(info->st_mode)) continue;
        // Nanoseconds, so changes within one second still order; 5 s and 200 ns gives
        // 5'000'000'200.
        entries.emplace_back(name, info->st_mtim.tv_sec * 1'000'000'000LL + info->st_mtim.tv_nsec);
    }
    // Newest first; ties keep the listing order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Only the six newest candidates get the costlier bundle check.
    entries.resize(std::min(entries.size(), legacyCandidates));
    std::vector<std::string> sources;
    for (const auto& [name, modified] : entries)
        if (isLegacyGame(root, name)) sources.push_back(name + "/" + std::string(layout::bundleName));
    return sources;
}

}  // namespace

platform::UniqueFd lockInstallation(const platform::Directory& root) {
    // O_NOFOLLOW refuses a link at the lock path; O_CREAT makes the file on first use.
    platform::UniqueFd fd = root.openFile(layout::lock, O_RDWR | O_CREAT | O_NOFOLLOW, lockMode);
    if (!fd) throw PatchError("The update lock could not be opened.");
    // LOCK_NB makes a held lock fail at once instead of waiting; the lock lasts until the returned
    // descriptor is closed.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw PatchError("Another Tarnwick launcher is checking this installation.");
    return fd;
}

std::optional<ReadManifest> readManifestRecord(const platform::Directory& root, std::string_view relative,
                                              const std::optional<std::filesystem::path>& updateKey) {
    const auto bytes = readRecordBytes(root, relative, manifestRecordLimit);
    if (!bytes) return std::nullopt;
    try {
        // Any verification or parse failure becomes absence, without a message.
        return PatchManifest::read(*bytes, updateKey);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<ReadManifest> newestInstalledRelease(const platform::Directory& root,
                                                  const std::optional<std::filesystem::path>& updateKey) {
    std::optional<ReadManifest> newest;
    // This listing is not guarded, so an unreadable releases folder throws to the caller.
    for (const std::string& name : root.names(layout::releases)) {
        if (!isDigest(name)) continue;
        const std::string directory = layout::releaseDirectory(name);
        if (!isDirectory(root, directory)) continue;
        auto record = readManifestRecord(root, directory + "/" + std::string(layout::releaseRecord), updateKey);
        // A record whose identity differs from its directory name is skipped.
        if (!record || record->identity != name) continue;
        // Only a tie with the best record so far is caught: for sequences 7, 9, 7 in listing
        // order, the second 7 meets 9 and passes.
        if (newest && newest->manifest.sequence == record->manifest.sequence && newest->identity != record->identity)
            throw PatchError("Two installed releases have conflicting signed records.");
        // Starting from 0 means a record with sequence 0 or less is never chosen.
        const std::int64_t held = newest ? newest->manifest.sequence : 0;
        if (record->manifest.sequence > held) newest = std::move(record);
    }
    // Finding no usable release while v2/current.json exists is refused rather than treated as a
    // fresh installation.
    if (!newest && node(root, layout::currentRecord))
        throw PatchError("The installed release records could not be recovered.");
    return newest;
}

void checkNotOlder(const PatchManifest& offered, const std::string& identity,
                   const std::optional<ReadManifest>& newest, const platform::Directory& root,
                   const std::optional<std::filesystem::path>& updateKey) {
    if (newest) {
        const std::int64_t installed = newest->manifest.sequence;
        // An equal sequence passes only for the same identity; with 12 installed, an offered 12 of
        // another identity throws.
        if (offered.sequence < installed || (offered.sequence == installed && identity != newest->identity))
            throw PatchError(olderOrConflicting);
    } else if (const auto legacy = readLegacyRecord(root, updateKey); legacy && offered.sequence < legacy->sequence) {
        throw PatchError("The service supplied an older signed build.");
    }
    // Covers what the records above cannot: a build seen by a pass that handed over to
    // another launcher, or whose release has since been removed.
    const auto accepted = readAcceptedSequence(root);
    // Checked in every case after the checks above; an offered sequence equal to the accepted one
    // passes.
    if (accepted && offered.sequence < *accepted) throw PatchError(olderOrConflicting);
}

std::optional<std::int64_t> readAcceptedSequence(const platform::Directory& root) {
    const auto bytes = readRecordBytes(root, layout::acceptedSequence, acceptedSequenceLimit);
    if (!bytes) return std::nullopt;
    return parseSequence(*bytes);
}

void raiseAcceptedSequence(const platform::Directory& root, std::int64_t sequence) {
    const auto held = readAcceptedSequence(root);
    // Never lowers: with 10 held and 8 given, nothing is written; a missing or unreadable file
    // counts as none and is replaced.
    if (held && *held >= sequence) return;
    const std::string text = std::to_string(sequence);
    // Written into v2 under the last component of the accepted-sequence path, through
    // writeAtomically.
    root.subdirectory(layout::state)
        .writeAtomically(platform::splitLast(layout::acceptedSequence).second,
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, recordMode);
}

void removeStaleStages(const platform::Directory& root) {
    for (const std::string& name : root.names(layout::state)) {
        if (!name.starts_with(layout::stagePrefix)) continue;
        // Only names of the form .stage-<UUID> qualify; other names with the prefix stay, and
        // removal results are ignored.
        if (!platform::isUuid(std::string_view(name).substr(layout::stagePrefix.size()))) continue;
        (void)root.removeTree(std::string(layout::state) + "/" + name);
    }
}

std::vector<ChunkSource> compatibleSources(const platform::Directory& root, const std::string& offeredIdentity,
                                           const ReadManifest* previous) {
    std::vector<ChunkSource> sources;
    const std::string current = layout::releaseBundle(offeredIdentity);
    // Listed only when its directory already exists, with no manifest.
    if (isDirectory(root, current)) sources.push_back({current, nullptr});
    // Skipped when it is the offered release; the manifest pointer refers into `previous`.
    if (previous != nullptr && previous->identity != offeredIdentity)
        sources.push_back({layout::releaseBundle(previous->identity), &previous->manifest});
    for (std::string& legacy : legacySources(root)) sources.push_back({std::move(legacy), nullptr});
    return sources;
}

void recordRelease(const platform::Directory& root, const std::string& identity,
                   std::span<const std::uint8_t> envelope, const std::optional<ReadManifest>& current,
                   const std::optional<std::filesystem::path>& updateKey) {
    const std::string record = layout::releaseDirectory(identity) + "/" + std::string(layout::releaseRecord);
    const auto recorded = readManifestRecord(root, record, updateKey);
    // The release record is rewritten only when it is missing, unreadable or names another
    // identity, so a valid one is left as it is.
    if (!recorded || recorded->identity != identity)
        root.subdirectory(layout::releaseDirectory(identity)).writeAtomically(layout::releaseRecord, envelope, recordMode);
    // Decided from the caller's `current`; v2/current.json itself is not reread here.
    if (!current || current->identity != identity)
        root.subdirectory(layout::state)
            .writeAtomically(platform::splitLast(layout::currentRecord).second, envelope, recordMode);
}

void pruneInstallation(const platform::Directory& root, const std::filesystem::path& rootPath,
                       const std::string& identity) noexcept {
    try {
        // Gathered first, so that a release whose bundle is running is never removed below.
        const std::set<std::filesystem::path> running = platform::runningApplicationBundles();
        std::vector<std::string> names;
        try {
            // An unreadable releases folder leaves the list empty: no release is removed, but
            // partial objects still are.
            names = root.names(layout::releases);
        } catch (...) {
        }
        // The one earlier release kept besides the offered one: the latest created.
        std::optional<std::string> kept;
        std::int64_t keptCreated = INT64_MIN;
        for (const std::string& name : names) {
            if (!isDigest(name) || name == identity) continue;
            // A missing creation time counts as the oldest possible.
            const std::int64_t created = root.creationTime(layout::releaseDirectory(name)).value_or(INT64_MIN);
            // Strictly greater, so among equal times the first listed is kept; for times 5, 9, 9
            // the first 9 stays.
            if (!kept || created > keptCreated) {
                kept = name;
                keptCreated = created;
            }
        }
        for (const std::string& name : names) {
            if (!isDigest(name) || name == identity || name == kept) continue;
            // Compared in standardized form, the form the running set is matched on.
            if (running.contains(platform::standardizedBundle(rootPath / layout::releaseBundle(name)))) continue;
            (void)root.removeTree(layout::releaseDirectory(name));
        }
        std::vector<std::string> objects;
        try {
            objects = root.names(layout::partialObjects);
        } catch (...) {
        }
        // Every digest-named partial object goes, whichever releases were kept.
        for (const std::string& name : objects)
            if (isDigest(name)) (void)root.removeTree(std::string(layout::partialObjects) + "/" + name);
    } catch (...) {  // clean-up never fails a pass; a later one removes what is left
    }
}

}  // namespace tarnwick
