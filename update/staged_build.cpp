#include "update/staged_build.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "update/assembly.hpp"
#include "update/chunk_download.hpp"

namespace tarnwick {

namespace {

// Thrown on the assembly's thread when the download ended without a chunk it waits for;
// the download's own failure is the one reported.
struct DownloadEnded {};

// The missing chunks not yet stored, shared by the download (which marks them stored) and
// the assembly (which waits for them). Holds views of the missing list, which outlives it.
class ChunkArrivals {
public:
    explicit ChunkArrivals(const std::vector<PatchChunk>& missing) {
        for (const PatchChunk& chunk : missing) pending_.insert(chunk.sha256);  // views into `missing`
    }

    void stored(const PatchChunk& chunk) {
        {
            const std::lock_guard lock(mutex_);
            pending_.erase(chunk.sha256);
        }
        changed_.notify_all();
    }

    // No further chunk will be stored.
    void downloadEnded() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    void await(const PatchChunk& chunk) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_ || !pending_.contains(chunk.sha256); });
        if (pending_.contains(chunk.sha256)) throw DownloadEnded{};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_set<DigestView> pending_;
    bool ended_ = false;
};

}  // namespace

struct AssemblyBesideDownload::Shared {
    explicit Shared(const std::vector<PatchChunk>& missing) : arrivals(missing) {
        for (const PatchChunk& chunk : missing) downloading.insert(chunk.sha256);  // views into `missing`
    }
    ChunkArrivals arrivals;
    std::unordered_set<DigestView> downloading;
    std::exception_ptr failure;
    std::jthread thread;
};

AssemblyBesideDownload::AssemblyBesideDownload(const StagedBuild& build, WrittenDigests& written)
    : build_(build), shared_(std::make_unique<Shared>(build.plan.missing)) {
    shared_->thread = std::jthread([this, &written] {
        try {
            assemble(build_.manifest, build_.stage, build_.name, build_.plan.pieces, build_.plan.baselines, {},
                     {&written, [this](const PatchChunk& chunk) { shared_->arrivals.await(chunk); }, build_.cache,
                      &shared_->downloading});
        } catch (...) {  // carried to the pass's thread, whatever it was
            shared_->failure = std::current_exception();
        }
    });
}

AssemblyBesideDownload::~AssemblyBesideDownload() {
    shared_->arrivals.downloadEnded();
    if (shared_->thread.joinable()) shared_->thread.join();
}

std::int64_t AssemblyBesideDownload::download(net::Transfer& http, const std::string& channel,
                                              const ProgressCallback& status, PassProfile* profile) {
    const std::vector<PatchChunk>& missing = build_.plan.missing;
    if (missing.empty()) return 0;
    return downloadMissing(missing, http, *build_.cache, channel, status, profile,
                           [this](const PatchChunk& chunk) { shared_->arrivals.stored(chunk); });
}

void AssemblyBesideDownload::finish() {
    shared_->arrivals.downloadEnded();
    shared_->thread.join();
    if (shared_->failure) std::rethrow_exception(shared_->failure);
}

}  // namespace tarnwick
