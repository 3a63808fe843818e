/*
 * Plans where each chunk of the offered manifest will come from. Partial objects of an earlier
 * pass are re-verified by size and digest and kept or removed. Then each source bundle is walked
 * once, with paths the new build lists coming first, and its regular files are indexed into the
 * plan's pieces. The walk stops once pieces holds as many entries as are wanted. Whatever is still
 * absent becomes the missing list in manifest order.
 */
#include "update/reuse_plan.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {

namespace {

// Every chunk of the manifest once, with the size of its first occurrence; keys view the
// manifest's digests.
WantedChunks wantedChunks(const PatchManifest& manifest) {
    WantedChunks wanted;
    for (const PatchFile& file : manifest.files)
        for (const PatchChunk& chunk : file.chunks) wanted.try_emplace(chunk.sha256, chunk.bytes);
    return wanted;
}

bool isUsableObject(const platform::Directory& cache, const std::string& name, std::int64_t size) {
    const auto found = node(cache, name);
    // Cheap checks come first: an absent entry, a non-regular one or a wrong size is rejected
    // without reading a byte.
    if (!found || found->type != NodeType::regular || found->size != size) return false;
    try {
        // A cache object is named by its digest, so hashing its content and comparing with the
        // name verifies it.
        return fileDigest(openRegular(cache, name)) == name;
    } catch (const PatchError&) {  // no longer a regular file
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

void reusePartialObjects(const std::shared_ptr<const platform::Directory>& cache, const WantedChunks& wanted,
                         FoundSlices& pieces) {
    for (const std::string& name : cache->names()) {
        const ManifestDigest digest(name);
        const auto want = wanted.find(digest);
        // An entry that is wanted but fails verification, or is not wanted at all, is removed only
        // when its name parses as a digest. Other entries stay, and a failed removal is ignored.
        if (want != wanted.end() && isUsableObject(*cache, name, want->second)) {
            pieces.try_emplace(want->first, Slice{FileAt{cache, name}, 0});
        } else if (digest.isDigest()) {
            (void)cache->removeTree(name);
        }
    }
}

// The walk's regular files, the paths the new build lists first (views of the walk's).
std::vector<std::string_view> regularFilesNewPathsFirst(const TreeMap& entries,
                                                        const std::unordered_set<std::string_view>& newPaths) {
    std::vector<std::string_view> paths;
    for (const auto& [path, type] : entries)
        if (type == NodeType::regular) paths.emplace_back(path);
    // stable_partition keeps the walk's order within each group, so new-build paths come first in
    // the order the tree map holds them.
    std::stable_partition(paths.begin(), paths.end(), [&](std::string_view path) { return newPaths.contains(path); });
    return paths;
}

// What nothing on disk holds, each digest once, in the order the files need it: chunks then
// arrive roughly in the order assembly writes them, so it can follow close behind.
std::vector<PatchChunk> missingInManifestOrder(const PatchManifest& manifest, const FoundSlices& found) {
    std::vector<PatchChunk> missing;
    std::unordered_set<DigestView> listed;
    for (const PatchFile& file : manifest.files)
        for (const PatchChunk& chunk : file.chunks)
            if (!found.contains(chunk.sha256) && listed.insert(chunk.sha256).second) missing.push_back(chunk);
    return missing;
}

}  // namespace

ReusePlan locatePieces(const PatchManifest& manifest, const std::string& offeredBundle,
                       const std::vector<ChunkSource>& sources, const platform::Directory& root,
                       const std::shared_ptr<const platform::Directory>& partialObjects, Clones clones) {
    const WantedChunks wanted = wantedChunks(manifest);
    ReusePlan plan;
    reusePartialObjects(partialObjects, wanted, plan.pieces);

    std::unordered_set<std::string_view> newPaths;
    for (const PatchFile& file : manifest.files) newPaths.insert(file.path);
    // complete() compares counts, so it relies on pieces holding only wanted digests.
    const auto complete = [&] { return plan.pieces.size() >= wanted.size(); };

    for (const ChunkSource& source : sources) {
        if (complete()) break;
        std::shared_ptr<const platform::Directory> bundle;
        TreeMap entries;
        try {
            bundle = std::make_shared<const platform::Directory>(root.subdirectory(source.bundle));
            entries = tree(*bundle, defaultTreeLimit);
        } catch (const PatchError&) {
            continue;  // a source that cannot be walked lends nothing
        } catch (const std::system_error&) {
            continue;
        }
        // The offered bundle is read along the offered manifest. Other sources use their own
        // manifest, which may be null, in which case no file carries expected chunk lists.
        const PatchManifest* expected = source.bundle == offeredBundle ? &manifest : source.manifest;
        std::unordered_map<std::string_view, const PatchFile*> expectedFiles;
        if (expected != nullptr)
            for (const PatchFile& file : expected->files) expectedFiles.emplace(file.path, &file);

        for (const std::string_view path : regularFilesNewPathsFirst(entries, newPaths)) {
            if (complete()) break;
            FileAt file{bundle, std::string(path)};
            // The baseline is recorded before indexing, so a file that later fails to index still
            // serves as one. try_emplace keeps the first source's file for each path.
            if (clones == Clones::shareSpace && newPaths.contains(path)) plan.baselines.try_emplace(file.path, file);
            const auto info = expectedFiles.find(path);
            try {
                indexFile(file, info == expectedFiles.end() ? nullptr : info->second, wanted, plan.pieces);
            } catch (const PatchError&) {  // what the file yielded before it failed stays
            } catch (const std::system_error&) {
            }
        }
    }
    plan.missing = missingInManifestOrder(manifest, plan.pieces);
    return plan;
}

}  // namespace tarnwick
