#include "update/chunk_download.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "wire/update_host.hpp"

namespace tarnwick {

namespace {

constexpr int retriesAfterFirstAttempt = 2;
constexpr std::chrono::milliseconds retryStep{400};  // waits of 0.4 s, then 0.8 s
constexpr mode_t objectMode = 0600;

// What workers and the coordinating part share: the stop signal, and the finished workers
// waiting to be collected. Only the coordinating part counts progress.
class Coordination {
public:
    void cancel() {
        const std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }

    [[nodiscard]] bool cancelled() {
        const std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Waits `delay` unless cancelled first; true when the wait ran to its end.
    bool waitUnlessCancelled(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, delay, [&] { return cancelled_; });
    }

    void finished(std::size_t worker, std::int64_t bytes, std::exception_ptr failure) {
        const std::lock_guard lock(mutex_);
        results_.push_back({worker, bytes, std::move(failure)});
        changed_.notify_all();
    }

    struct Result {
        std::size_t worker = 0;
        std::int64_t bytes = 0;
        std::exception_ptr failure;
    };

    Result nextFinished() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !results_.empty(); });
        Result result = std::move(results_.front());
        results_.erase(results_.begin());
        return result;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    std::vector<Result> results_;
};

void fetchAndStore(const PatchChunk& chunk, Transfer& http, const platform::Directory& cache,
                   const std::string& channel) {
    const std::vector<std::uint8_t> body = http.get(chunkObjectUrl(channel, chunk.sha256), chunk.bytes);
    if (static_cast<std::int64_t>(body.size()) != chunk.bytes || patchDigest(body) != chunk.sha256)
        throw PatchError("An update failed its integrity check. The installed game has been preserved.");
    // Not flushed to disk: an object is hashed again before any use, so one that a power loss
    // left incomplete is removed then, and a flush per object would halve the download rate.
    cache.writeAtomically(chunk.sha256, body, objectMode, platform::Directory::Durability::cached);
}

// One chunk, with the retry rule: a PatchError is final; anything else is tried again
// while attempts remain and the download has not been cancelled.
std::int64_t downloadChunk(const PatchChunk& chunk, Transfer& http, const platform::Directory& cache,
                           const std::string& channel, Coordination& coordination) {
    for (int attempt = 0;; ++attempt) {
        try {
            fetchAndStore(chunk, http, cache, channel);
            return chunk.bytes;
        } catch (const PatchError&) {
            throw;
        } catch (...) {
            if (attempt >= retriesAfterFirstAttempt || coordination.cancelled()) throw;
            if (!coordination.waitUnlessCancelled(retryStep * (attempt + 1)))
                throw net::NetworkError("cancelled");
        }
    }
}

}  // namespace

std::string chunkObjectUrl(const std::string& channel, const std::string& digest) {
    return channel + wire::objectPath(digest);
}

std::int64_t downloadMissing(const std::vector<PatchChunk>& chunks, Transfer& http, const platform::Directory& cache,
                             const std::string& channel, const ProgressCallback& status) {
    std::int64_t total = 0;
    for (const PatchChunk& chunk : chunks) total += chunk.bytes;
    std::int64_t completed = 0;
    status({downloadingText, 0, total});

    Coordination coordination;
    std::vector<std::thread> workers(chunks.size());
    // Whatever way this function is left, no worker outlives it.
    struct JoinAll {
        Coordination& coordination;
        std::vector<std::thread>& workers;
        ~JoinAll() {
            coordination.cancel();
            for (std::thread& worker : workers)
                if (worker.joinable()) worker.join();
        }
    } joinAll{coordination, workers};
    std::size_t started = 0;
    std::size_t running = 0;
    const auto start = [&] {
        const std::size_t index = started++;
        ++running;
        workers[index] = std::thread([&, index] {
            std::int64_t bytes = 0;
            std::exception_ptr failure;
            try {
                bytes = downloadChunk(chunks[index], http, cache, channel, coordination);
            } catch (...) {
                failure = std::current_exception();
            }
            coordination.finished(index, bytes, failure);
        });
    };
    while (started < chunks.size() && running < static_cast<std::size_t>(downloadWorkers)) start();

    std::exception_ptr firstFailure;
    while (running > 0) {
        Coordination::Result result = coordination.nextFinished();
        --running;
        workers[result.worker].join();
        if (result.failure) {
            if (!firstFailure) {
                firstFailure = result.failure;
                coordination.cancel();
            }
            continue;
        }
        if (firstFailure) continue;
        completed += result.bytes;
        status({downloadingText, completed, total});
        if (started < chunks.size()) start();
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
    return completed;
}

}  // namespace tarnwick
