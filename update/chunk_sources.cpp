/*
 * Lists the bundles below the installation root that may already hold chunks of an offered build,
 * in the order they are searched. compatibleSources puts the offered release's bundle first when
 * its directory exists, then the previous release's bundle paired with its manifest, then the
 * bundles found by legacySources. legacySources keeps digest-named directories at the root and
 * orders them newest modification first. It looks at no more than legacyCandidates of them and
 * returns those that isLegacyGame accepts. Only the previous release's entry carries a manifest
 * pointer; the others carry null.
 */
#include "update/chunk_sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "build_settings.hpp"
#include "platform/info_plist.hpp"
#include "records/digest.hpp"
#include "tree/file_nodes.hpp"
#include "update/layout.hpp"

namespace tarnwick {

namespace {

// Legacy installations examined closely, most recently modified first.
constexpr std::size_t legacyCandidates = 6;
// Relative to a digest-named entry at the root, not to its bundle, so the bundle directory name is
// already part of this path.
constexpr std::string_view legacyGameData = "Tarnwick.app/Contents/Resources/Tarnwick.pck";

// An absent node and any other type, such as a regular file or a link, both give false.
bool isDirectory(const platform::Directory& root, std::string_view relative) {
    const auto found = node(root, relative);
    return found && found->type == NodeType::directory;
}

// A legacy bundle qualifies when it carries the game's data file and identifier.
bool isLegacyGame(const platform::Directory& root, const std::string& entry) {
    // The data file must exist as a regular file before the bundle's property list is opened at
    // all.
    const auto data = node(root, entry + "/" + std::string(legacyGameData));
    if (!data || data->type != NodeType::regular) return false;
    // Any exception from opening the bundle folder or reading CFBundleIdentifier disqualifies the
    // entry instead of failing the whole list.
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
        // An unreadable root yields no legacy sources rather than an error.
        names = root.names();
    } catch (...) {
        return {};
    }
    std::vector<std::pair<std::string, std::int64_t>> entries;  // name, modification time
    for (const std::string& name : names) {
        if (!isDigest(name)) continue;
        const auto info = root.status(name);
        if (!info || !S_ISDIR(info->st_mode)) continue;
        // Folded into nanoseconds so that entries changed within the same second still order; for
        // example, 5 s and 200 ns gives 5'000'000'200.
        entries.emplace_back(name, info->st_mtim.tv_sec * 1'000'000'000LL + info->st_mtim.tv_nsec);
    }
    // Newest first; stable_sort keeps the listing order among equal times.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Trimmed before the costlier bundle checks: with ten candidates only the six newest are
    // opened, and fewer than six may qualify.
    entries.resize(std::min(entries.size(), legacyCandidates));
    std::vector<std::string> sources;
    for (const auto& [name, modified] : entries)
        if (isLegacyGame(root, name)) sources.push_back(name + "/" + std::string(layout::bundleName));
    return sources;
}

}  // namespace

std::vector<ChunkSource> compatibleSources(const platform::Directory& root, const std::string& offeredIdentity,
                                           const ReadManifest* previous) {
    std::vector<ChunkSource> sources;
    const std::string current = layout::releaseBundle(offeredIdentity);
    // Listed only when that directory already exists; no manifest is known for it here.
    if (isDirectory(root, current)) sources.push_back({current, nullptr});
    // Skipped when the previous release is the offered one, which would repeat the first entry;
    // the pointer refers into `previous`.
    if (previous != nullptr && previous->identity != offeredIdentity)
        sources.push_back({layout::releaseBundle(previous->identity), &previous->manifest});
    for (std::string& legacy : legacySources(root)) sources.push_back({std::move(legacy), nullptr});
    return sources;
}

}  // namespace tarnwick
