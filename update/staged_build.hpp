#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/transfer.hpp"
#include "platform/directory.hpp"
#include "records/manifest.hpp"
#include "records/pass_profile.hpp"
#include "records/patch_progress.hpp"
#include "tree/code_seal.hpp"
#include "update/reuse_plan.hpp"

namespace tarnwick {

// Where a staged build comes from and goes: the plan's pieces and baselines, the object
// cache its missing chunks are downloaded into, and the new bundle `name` in `stage`.
struct StagedBuild {
    const PatchManifest& manifest;
    ReusePlan& plan;
    const std::shared_ptr<const platform::Directory>& cache;
    const platform::Directory& stage;
    std::string_view name;
};

// Assembles the staged bundle while the plan's missing chunks download into the cache:
// assembly runs on a thread of its own, in manifest order, and waits only at a chunk that is
// still to be stored, so writing and hashing the new files overlap the download instead of
// following it. Every missing chunk is read from its cache object, and `written` gets the
// digests assembly read back. Leaving without finish() (a failed
// download) stops the assembly at the first chunk it would wait for and waits for it.
class AssemblyBesideDownload {
public:
    AssemblyBesideDownload(const StagedBuild& build, WrittenDigests& written);
    AssemblyBesideDownload(const AssemblyBesideDownload&) = delete;
    AssemblyBesideDownload& operator=(const AssemblyBesideDownload&) = delete;
    ~AssemblyBesideDownload();

    // downloadMissing for the plan's missing chunks (nothing when none are); returns the
    // bytes downloaded.
    std::int64_t download(net::Transfer& http, const std::string& channel, const ProgressCallback& status,
                          PassProfile* profile);
    // Waits for the assembly to end; throws its failure.
    void finish();

private:
    struct Shared;
    const StagedBuild build_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace tarnwick
