// The layout rules every manifest must meet before anything downstream trusts it. They are
// checked in a fixed order and the first broken one is the answer.
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <deque>
#include <vector>

#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "records/internal/side_by_side.hpp"
#include "wire/modes.hpp"

namespace tarnwick {

namespace {

using Limits = ManifestLimits;

constexpr std::string_view requiredInfoPlist = "Contents/Info.plist";
// Below this many entries a second thread costs more than it saves.
constexpr std::size_t parallelCheckThreshold = 4096;

bool isAscii(std::string_view text) noexcept {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// utf8proc_map with the given options; nullopt when the text is not valid UTF-8.
std::optional<std::string> mapUnicode(std::string_view text, int options) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &mapped, static_cast<utf8proc_option_t>(options));
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    if (length < 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// NFC; ASCII text is already in it, so callers only ask for other text.
std::optional<std::string> canonical(std::string_view text) { return mapUnicode(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

// Two paths that differ only in letter case or normalisation get the same key.
std::optional<std::string> uniquenessKey(std::string_view text) {
    return mapUnicode(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

// Control (Cc) and format (Cf) characters; in ASCII only Cc exists.
bool hasControlCharacter(std::string_view component) {
    auto* cursor = reinterpret_cast<const utf8proc_uint8_t*>(component.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(component.size());
    while (left > 0) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(cursor, left, &codepoint);
        if (used <= 0) return true;
        const utf8proc_category_t category = utf8proc_category(codepoint);
        if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF) return true;
        cursor += used;
        left -= used;
    }
    return false;
}

// Non-empty, at most 255 bytes, no "\" or ":", no control or format character. One pass
// over the bytes settles it for ASCII; only a name with other characters needs utf8proc.
bool isAcceptableName(std::string_view component) {
    if (component.empty() || component.size() > Limits::maxComponentBytes) return false;
    bool ascii = true;
    for (const char c : component) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\' || c == ':') return false;
        ascii = ascii && byte < 0x80;
    }
    return ascii || !hasControlCharacter(component);
}

template <typename Visit>
void forEachComponent(std::string_view path, Visit&& visit) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        visit(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

std::size_t componentCount(std::string_view path) {
    std::size_t count = 1;
    for (const char c : path) count += (c == '/');
    return count;
}

bool isAcceptableEntryPath(std::string_view path) {
    if (path.size() > Limits::maxPathBytes || componentCount(path) > Limits::maxComponents) return false;
    bool acceptable = true;
    forEachComponent(path, [&](std::string_view component) {
        acceptable = acceptable && component != "." && component != ".." && isAcceptableName(component);
    });
    return acceptable;
}

// The link's target may climb with ".." but never above the bundle root, at any step.
bool isContainedLinkTarget(std::string_view linkPath, std::string_view target) {
    if (target.size() > Limits::maxPathBytes || componentCount(target) > Limits::maxComponents) return false;
    std::int64_t depth = static_cast<std::int64_t>(componentCount(linkPath)) - 1;
    bool contained = true;
    forEachComponent(target, [&](std::string_view component) {
        if (!contained) return;
        if (component == "..") {
            depth -= 1;
        } else if (component != ".") {
            contained = isAcceptableName(component);
            depth += 1;
        }
        contained = contained && depth >= 0;
    });
    return contained;
}

// An open-addressing set of string views keyed by a caller-chosen hash and equality, with
// an optional small value per key. Slots hold only the hash, the value and an index into
// the list of keys, so the table stays small enough for the cache at the manifest's caps;
// the views point into the manifest being checked (or strings the checker owns).
template <typename Hash, typename Equal, typename Value = char>
class ViewTable {
public:
    explicit ViewTable(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity *= 2;
        slots_.resize(capacity);
        keys_.reserve(expected);
    }

    // The value already stored for an equal key, or nullptr after storing this one.
    const Value* insert(std::string_view key, Value value = {}) {
        const std::size_t hash = Hash{}(key);
        Slot& slot = find(key, hash);
        if (slot.index != empty) return &slot.value;
        slot = {hash, static_cast<std::uint32_t>(keys_.size()), value};
        keys_.push_back(key);
        if (keys_.size() * 2 > slots_.size()) grow();
        return nullptr;
    }

    // Starts loading the slot that an insert of `key` will probe first.
    void prefetch(std::string_view key) const noexcept {
        __builtin_prefetch(&slots_[Hash{}(key) & (slots_.size() - 1)]);
    }

    [[nodiscard]] bool contains(std::string_view key) const {
        return const_cast<ViewTable*>(this)->find(key, Hash{}(key)).index != empty;
    }

private:
    static constexpr std::uint32_t empty = UINT32_MAX;
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t index = empty;
        Value value{};
    };

    Slot& find(std::string_view key, std::size_t hash) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.index == empty || (slot.hash == hash && Equal{}(keys_[slot.index], key))) return slot;
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        std::swap(old, slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.index == empty) continue;
            std::size_t at = slot.hash & mask;
            while (slots_[at].index != empty) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::string_view> keys_;
};

char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct ExactHash {
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Uniqueness keys compared without building a lower-case copy of every ASCII path: ASCII
// letters compare case-insensitively, every other byte exactly. A non-ASCII path is stored
// case-folded and NFC-normalised, which leaves no upper-case ASCII letter in it, so one
// rule compares both kinds of key.
struct FoldedHash {
    std::size_t operator()(std::string_view key) const noexcept {
        std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the lower-cased bytes
        for (const char c : key) hash = (hash ^ static_cast<unsigned char>(asciiLower(c))) * 1099511628211ull;
        return static_cast<std::size_t>(hash);
    }
};
struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (asciiLower(a[i]) != asciiLower(b[i])) return false;
        return true;
    }
};

// Chunk digests are uniformly distributed bytes, so their first eight make a good hash.
struct DigestHash {
    std::size_t operator()(std::string_view digest) const noexcept {
        std::uint64_t word = 0;
        std::memcpy(&word, digest.data(), std::min<std::size_t>(sizeof word, digest.size()));
        return static_cast<std::size_t>(word);
    }
};

// The table holds views; these are of the manifest's own digest bytes.
std::string_view keyOf(const ManifestDigest& digest) noexcept {
    return {reinterpret_cast<const char*>(digest.bytes().data()), digest.bytes().size()};
}

// Sizes are checked to be at most 2 MiB before they are recorded.
using ChunkSizes = ViewTable<DigestHash, std::equal_to<>, std::int32_t>;

class EntryChecker {
public:
    explicit EntryChecker(const PatchManifest& manifest)
        : directories_(manifest.directories.size()),
          seen_(manifest.files.size() + manifest.directories.size() + manifest.symlinks.size()) {
        for (const std::string& directory : manifest.directories) {
            if (isAscii(directory)) {
                directories_.insert(directory);
            } else if (auto nfc = canonical(directory)) {
                directories_.insert(own(std::move(*nfc)));
            }
        }
    }

    bool accepts(std::string_view path) {
        if (!isAcceptableEntryPath(path)) return false;
        if (!insertKey(path)) return false;
        const std::size_t lastSlash = path.rfind('/');
        return lastSlash == std::string_view::npos || hasListedParent(path.substr(0, lastSlash));
    }

private:
    std::string_view own(std::string text) { return owned_.emplace_back(std::move(text)); }

    bool insertKey(std::string_view path) {
        if (isAscii(path)) return seen_.insert(path) == nullptr;
        auto key = uniquenessKey(path);
        return key && seen_.insert(own(std::move(*key))) == nullptr;
    }

    bool hasListedParent(std::string_view parent) {
        if (isAscii(parent)) return directories_.contains(parent);
        const auto nfc = canonical(parent);
        return nfc && directories_.contains(*nfc);
    }

    ViewTable<ExactHash, std::equal_to<>> directories_;
    ViewTable<FoldedHash, FoldedEqual> seen_;
    std::deque<std::string> owned_;  // normalised forms of non-ASCII paths
};

std::optional<LayoutViolation> fileViolation(const PatchFile& file, std::int64_t& totalBytes, std::int64_t& totalChunks,
                                             ChunkSizes& chunkSizes) {
    if (file.mode != wire::executableMode && file.mode != wire::regularMode) return LayoutViolation{"file mode", file.path};
    if (!file.sha256.isDigest()) return LayoutViolation{"file digest", file.path};
    if (file.bytes < 0 || file.bytes > Limits::maxTotalBytes) return LayoutViolation{"file size", file.path};
    totalChunks += static_cast<std::int64_t>(file.chunks.size());
    totalBytes += file.bytes;
    if (totalBytes > Limits::maxTotalBytes) return LayoutViolation{"total size", file.path};
    if (totalChunks > Limits::maxChunks) return LayoutViolation{"chunk count", file.path};
    if (file.chunks.empty()) {
        if (file.bytes != 0) return LayoutViolation{"chunk list", file.path};
        return std::nullopt;
    }
    // Table slots are random memory; asking for one a few chunks ahead hides the wait.
    constexpr std::size_t prefetchDistance = 24;
    std::int64_t chunkTotal = 0;
    for (std::size_t i = 0; i < file.chunks.size(); ++i) {
        if (i + prefetchDistance < file.chunks.size()) chunkSizes.prefetch(keyOf(file.chunks[i + prefetchDistance].sha256));
        const PatchChunk& chunk = file.chunks[i];
        if (chunk.bytes < 1 || chunk.bytes > Limits::maxChunkBytes) return LayoutViolation{"chunk size", file.path};
        if (!chunk.sha256.isDigest()) return LayoutViolation{"chunk digest", file.path};
        if (const std::int32_t* recorded = chunkSizes.insert(keyOf(chunk.sha256), static_cast<std::int32_t>(chunk.bytes));
            recorded != nullptr && *recorded != chunk.bytes)
            return LayoutViolation{"chunk size conflict", file.path};
        chunkTotal += chunk.bytes;
    }
    if (chunkTotal != file.bytes) return LayoutViolation{"chunk sum", file.path};
    return std::nullopt;
}

// Rules on entry paths, then on link targets.
std::optional<LayoutViolation> firstEntryViolation(const PatchManifest& manifest) {
    EntryChecker checker(manifest);
    for (const PatchFile& file : manifest.files)
        if (!checker.accepts(file.path)) return LayoutViolation{"entry path", file.path};
    for (const std::string& directory : manifest.directories)
        if (!checker.accepts(directory)) return LayoutViolation{"entry path", directory};
    for (const PatchLink& link : manifest.symlinks)
        if (!checker.accepts(link.path)) return LayoutViolation{"entry path", link.path};
    for (const PatchLink& link : manifest.symlinks)
        if (!isContainedLinkTarget(link.path, link.target)) return LayoutViolation{"link target", link.path};
    return std::nullopt;
}

// Rules on files and their chunks, with totals shared across the whole manifest.
std::optional<LayoutViolation> firstFileViolation(const std::vector<PatchFile>& files) {
    std::int64_t totalBytes = 0;
    std::int64_t totalChunks = 0;
    std::size_t listedChunks = 0;
    for (const PatchFile& file : files) listedChunks += file.chunks.size();
    ChunkSizes chunkSizes(std::min(listedChunks, static_cast<std::size_t>(Limits::maxChunks)));
    for (const PatchFile& file : files)
        if (auto violation = fileViolation(file, totalBytes, totalChunks, chunkSizes)) return violation;
    return std::nullopt;
}

}  // namespace

std::optional<LayoutViolation> PatchManifest::layoutViolation() const {
    if (!isDigest(launcherRevision)) return LayoutViolation{"launcher revision", {}};
    if (schema != 2) return LayoutViolation{"schema", {}};
    if (platform != "macos-universal") return LayoutViolation{"platform", {}};
    if (channel != "beta") return LayoutViolation{"channel", {}};
    if (sequence <= 0) return LayoutViolation{"sequence", {}};
    if (version.empty() || version.size() > Limits::maxVersionBytes) return LayoutViolation{"version", {}};
    if (files.empty()) return LayoutViolation{"no files", {}};
    const std::size_t entries = files.size() + directories.size() + symlinks.size();
    if (entries > static_cast<std::size_t>(Limits::maxEntries)) return LayoutViolation{"entry count", {}};

    // The entry rules and the file rules look at disjoint data, so a large manifest checks
    // them on two cores; the answer is still the first broken rule in checking order.
    std::optional<LayoutViolation> entryViolation;
    std::optional<LayoutViolation> filesViolation;
    const auto checkEntries = [&] { entryViolation = firstEntryViolation(*this); };
    const auto checkFiles = [&] { filesViolation = firstFileViolation(files); };
    if (entries >= parallelCheckThreshold) {
        detail::sideBySide(checkEntries, checkFiles);
    } else {
        checkEntries();
        if (!entryViolation) checkFiles();
    }
    if (entryViolation) return entryViolation;
    if (filesViolation) return filesViolation;

    for (const PatchFile& file : files)
        if (file.path == requiredInfoPlist) return std::nullopt;
    return LayoutViolation{"no Contents/Info.plist", {}};
}

}  // namespace tarnwick
