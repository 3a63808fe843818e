#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/directory.hpp"
#include "records/manifest.hpp"
#include "tree/code_seal.hpp"
#include "update/chunk_index.hpp"

namespace tarnwick {

using Baselines = std::unordered_map<std::string, FileAt>;  // relative path -> earlier file

// Called with each file's path just before the file is written; lets a caller watch the
// assembly (the tests use it to tamper with the staging area between steps).
using BeforeEachFile = std::function<void(const std::string& path)>;

// Called before each chunk is copied; returns once its piece can be read, so that assembly
// can follow a download that is still storing the pieces it names.
using AwaitChunk = std::function<void(const PatchChunk& chunk)>;

// Builds the bundle `app` (which must not exist yet) from chunks already on disk: the
// directories parent first, every file written chunk by chunk at its offsets (starting
// from a copy-on-write clone of its baseline where one can be made), cut to size and given
// its mode, then the links. Nothing is hashed here; the caller verifies the result in full.
// Everything below `app` is created through the descriptor of the bundle directory made
// here, beneath it and never through a link, and new files are created exclusively, so
// nothing planted or swapped in the staging area can redirect a write.
void assemble(const PatchManifest& manifest, const std::filesystem::path& app, const FoundSlices& pieces,
              const Baselines& baselines, const BeforeEachFile& beforeEachFile = {});
// What an update pass adds to a plain assembly.
struct PassAssembly {
    // When set, a second thread reads each file back as it is written and hashes it, so that
    // verifyStaged can take those digests; a file it could not follow is left out of it.
    WrittenDigests* written = nullptr;
    // When set, called before each chunk is copied (see AwaitChunk).
    AwaitChunk awaitChunk;
    // The download cache, when its objects may become files: a file that is exactly one
    // object, wanted by no other file, is given the object's inode under a second name
    // instead of a copy of its bytes. The cache only ever replaces an object by renaming a
    // new one over it, and is emptied once the pass succeeds, so the file then keeps the
    // inode alone; removing the cache's name frees nothing.
    std::shared_ptr<const platform::Directory> objectCache;
    // Chunks being downloaded into the object cache, which `pieces` leaves out (a slice for
    // each would cost megabytes at 30,000 files): each is read from its object, at offset 0,
    // once awaitChunk has returned for it. Views that must outlive the assembly.
    const std::unordered_set<DigestView>* downloading = nullptr;
};

// The same, with the new bundle `name` created in the open directory `stage`.
void assemble(const PatchManifest& manifest, const platform::Directory& stage, std::string_view name,
              const FoundSlices& pieces, const Baselines& baselines, const BeforeEachFile& beforeEachFile = {},
              const PassAssembly& pass = {});

}  // namespace tarnwick
