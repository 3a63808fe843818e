// The layout rules every manifest must meet before anything downstream trusts it. They are
// checked in a fixed order and the first broken one is the answer.
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "records/digest.hpp"
#include "records/manifest.hpp"

namespace tarnwick {

namespace {

using Limits = ManifestLimits;

constexpr std::int64_t fileModeExecutable = 0755;
constexpr std::int64_t fileModeRegular = 0644;
constexpr std::string_view requiredInfoPlist = "Contents/Info.plist";

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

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

std::optional<std::string> canonical(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    return mapUnicode(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

// Two paths that differ only in letter case or normalisation get the same key.
std::optional<std::string> uniquenessKey(std::string_view text) {
    if (isAscii(text)) {
        std::string key(text);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return key;
    }
    return mapUnicode(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

bool hasControlCharacter(std::string_view component) {
    if (isAscii(component)) {
        for (const char c : component)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
        return false;
    }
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

// Non-empty, at most 255 bytes, no "\" or ":", no control or format character.
bool isAcceptableName(std::string_view component) {
    return !component.empty() && component.size() <= Limits::maxComponentBytes &&
           component.find_first_of("\\:") == std::string_view::npos && !hasControlCharacter(component);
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

struct EntryChecker {
    StringSet directories;
    StringSet seen;

    explicit EntryChecker(const PatchManifest& manifest) {
        directories.reserve(manifest.directories.size());
        seen.reserve(manifest.files.size() + manifest.directories.size() + manifest.symlinks.size());
        for (const std::string& directory : manifest.directories)
            if (auto key = canonical(directory)) directories.insert(std::move(*key));
    }

    bool accepts(std::string_view path) {
        if (!isAcceptableEntryPath(path)) return false;
        auto key = uniquenessKey(path);
        if (!key || !seen.insert(std::move(*key)).second) return false;
        const std::size_t lastSlash = path.rfind('/');
        if (lastSlash == std::string_view::npos) return true;
        const auto parent = canonical(path.substr(0, lastSlash));
        return parent && directories.find(std::string_view(*parent)) != directories.end();
    }
};

std::optional<LayoutViolation> fileViolation(const PatchFile& file, std::int64_t& totalBytes, std::int64_t& totalChunks,
                                             std::unordered_map<std::string_view, std::int64_t>& chunkSizes) {
    if (file.mode != fileModeExecutable && file.mode != fileModeRegular) return LayoutViolation{"file mode", file.path};
    if (!isDigest(file.sha256)) return LayoutViolation{"file digest", file.path};
    if (file.bytes < 0 || file.bytes > Limits::maxTotalBytes) return LayoutViolation{"file size", file.path};
    totalChunks += static_cast<std::int64_t>(file.chunks.size());
    totalBytes += file.bytes;
    if (totalBytes > Limits::maxTotalBytes) return LayoutViolation{"total size", file.path};
    if (totalChunks > Limits::maxChunks) return LayoutViolation{"chunk count", file.path};
    if (file.chunks.empty()) {
        if (file.bytes != 0) return LayoutViolation{"chunk list", file.path};
        return std::nullopt;
    }
    std::int64_t chunkTotal = 0;
    for (const PatchChunk& chunk : file.chunks) {
        if (chunk.bytes < 1 || chunk.bytes > Limits::maxChunkBytes) return LayoutViolation{"chunk size", file.path};
        if (!isDigest(chunk.sha256)) return LayoutViolation{"chunk digest", file.path};
        const auto [recorded, inserted] = chunkSizes.try_emplace(chunk.sha256, chunk.bytes);
        if (!inserted && recorded->second != chunk.bytes) return LayoutViolation{"chunk size conflict", file.path};
        chunkTotal += chunk.bytes;
    }
    if (chunkTotal != file.bytes) return LayoutViolation{"chunk sum", file.path};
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

    EntryChecker checker(*this);
    for (const PatchFile& file : files)
        if (!checker.accepts(file.path)) return LayoutViolation{"entry path", file.path};
    for (const std::string& directory : directories)
        if (!checker.accepts(directory)) return LayoutViolation{"entry path", directory};
    for (const PatchLink& link : symlinks)
        if (!checker.accepts(link.path)) return LayoutViolation{"entry path", link.path};

    for (const PatchLink& link : symlinks)
        if (!isContainedLinkTarget(link.path, link.target)) return LayoutViolation{"link target", link.path};

    std::int64_t totalBytes = 0;
    std::int64_t totalChunks = 0;
    std::unordered_map<std::string_view, std::int64_t> chunkSizes;
    std::size_t listedChunks = 0;
    for (const PatchFile& file : files) listedChunks += file.chunks.size();
    chunkSizes.reserve(std::min(listedChunks, static_cast<std::size_t>(Limits::maxChunks)));
    for (const PatchFile& file : files)
        if (auto violation = fileViolation(file, totalBytes, totalChunks, chunkSizes)) return violation;

    for (const PatchFile& file : files)
        if (file.path == requiredInfoPlist) return std::nullopt;
    return LayoutViolation{"no Contents/Info.plist", {}};
}

}  // namespace tarnwick
