/*
 * Computes one SHA-256 over a launcher bundle's tree: each directory and regular file, visited in
 * sorted byte order of its path, adds one record to a single running hash. Paths with refused
 * characters or over the length limit, any other entry kind, more entries than the limit and too
 * many file bytes all fail instead.
 */
#include "tree/launcher_tree.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "tree/file_nodes.hpp"
#include "wire/tree_record.hpp"

namespace tarnwick {

namespace {

bool isRefusedCharacter(char c) {
    // The unsigned cast keeps bytes above 0x7F, such as UTF-8 continuation bytes, from counting as
    // control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x1F || c == ':' || c == '\\' || byte == 0x7F;
}

bool isSupportedPath(std::string_view path) {
    return path.size() <= RelayLimits::maxPathBytes && std::none_of(path.begin(), path.end(), isRefusedCharacter);
}

}  // namespace

std::string relayTreeDigest(const std::filesystem::path& bundle) {
    return relayTreeDigest(openRoot(bundle));
}

std::string relayTreeDigest(const platform::Directory& bundle) {
    const TreeMap entries = tree(bundle, RelayLimits::maxEntries);
    std::vector<std::string_view> paths;
    paths.reserve(entries.size());
    for (const auto& [path, type] : entries) paths.emplace_back(path);
    // Sorting fixes the record order, so the digest depends only on what the tree holds.
    std::sort(paths.begin(), paths.end());  // string_view compares bytes as unsigned chars

    Sha256 records;
    std::int64_t total = 0;
    for (const std::string_view path : paths) {
        if (!isSupportedPath(path)) throw PatchError("The launcher package contains an unsupported path.");
        const auto found = node(bundle, path);
        // Listed by tree() above but gone now.
        if (!found) throw PatchError("The launcher installation changed during verification.");
        switch (found->type) {
            case NodeType::regular: {
                // Added before the file is hashed, so a package that grows past the cap fails
                // before reading that file; exactly 134,217,728 bytes in total still passes.
                total += found->size;
                if (total > RelayLimits::maxTotalBytes) throw PatchError("The launcher package is too large.");
                records.update(wire::fileRecord(found->mode, path, fileDigest(openRegular(bundle, path))));
                break;
            }
            case NodeType::directory: records.update(wire::directoryRecord(path)); break;
            default: throw PatchError("The launcher package contains an unexpected file type.");
        }
    }
    return digestString(records.finish());
}

}  // namespace tarnwick
