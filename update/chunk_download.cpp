#include "update/chunk_download.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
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

using Clock = std::chrono::steady_clock;

constexpr int retriesAfterFirstAttempt = 2;
constexpr std::chrono::milliseconds retryStep{400};  // waits of 0.4 s, then 0.8 s
constexpr mode_t objectMode = 0600;

// Only the transport may be tried again: a PatchError is the service's final answer about
// this object, and anything else is not the network's doing.
bool worthRetrying(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const net::NetworkError&) {
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void checkBody(const PatchChunk& chunk, const std::vector<std::uint8_t>& body) {
    if (static_cast<std::int64_t>(body.size()) != chunk.bytes || chunk.sha256 != sha256Of(body))
        throw PatchError("An update failed its integrity check. The installed game has been preserved.");
}

// Not flushed to disk: an object is hashed again before any use, so one that a power loss
// left incomplete is removed then, and a flush per object would halve the download rate.
void storeObject(const PatchChunk& chunk, const std::vector<std::uint8_t>& body, const platform::Directory& cache) {
    cache.writeAtomically(chunk.sha256.text(), body, objectMode, platform::Directory::Durability::cached);
}

// Stores verified bodies on a thread of its own, so that writing one overlaps hashing the
// next; tells the download loop through the fetch queue when a store has finished.
class Storer {
public:
    struct Stored {
        std::size_t tag = 0;
        std::exception_ptr failure;
    };

    Storer(const platform::Directory& cache, net::FetchQueue& wake, PassProfile* profile)
        : cache_(cache), wake_(wake), profile_(profile), thread_([this] { run(); }) {}
    Storer(const Storer&) = delete;
    Storer& operator=(const Storer&) = delete;
    // Stores what it was given before it ends.
    ~Storer() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void store(std::size_t tag, const PatchChunk& chunk, std::vector<std::uint8_t> body) {
        {
            const std::lock_guard lock(mutex_);
            jobs_.push_back({tag, &chunk, std::move(body)});
            ++pending_;
        }
        changed_.notify_all();
    }

    // Given and not yet returned by takeStored().
    [[nodiscard]] std::size_t pending() const noexcept { return pending_; }

    std::vector<Stored> takeStored() {
        std::vector<Stored> stored;
        {
            const std::lock_guard lock(mutex_);
            stored.swap(stored_);
        }
        pending_ -= stored.size();
        return stored;
    }

private:
    struct Job {
        std::size_t tag = 0;
        const PatchChunk* chunk = nullptr;
        std::vector<std::uint8_t> body;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            try {
                const PhaseTimer writing(profile_, PassPhase::cacheWrite);
                storeObject(*job.chunk, job.body, cache_);
            } catch (const std::exception&) {  // the file system's error, final
                failure = std::current_exception();
            }
            job.body = {};  // the memory goes back before the place is given back
            lock.lock();
            stored_.push_back({job.tag, std::move(failure)});
            wake_.interrupt();
        }
    }

    const platform::Directory& cache_;
    net::FetchQueue& wake_;
    PassProfile* profile_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::vector<Stored> stored_;
    bool stopping_ = false;
    std::size_t pending_ = 0;  // the download loop's own count
    std::thread thread_;
};

// The download phase, driven from the caller's thread: the transfer keeps up to six
// requests in flight while this thread verifies and stores the bodies that have arrived.
// A chunk waiting out its retry pause still holds one of the six places, as a worker would.
class Downloads {
public:
    Downloads(const std::vector<PatchChunk>& chunks, std::int64_t total, net::Transfer& http,
              const platform::Directory& cache, const std::string& channel, PassProfile* profile,
              const ChunkStored& stored)
        : chunks_(chunks), total_(total), cache_(cache), channel_(channel), profile_(profile), stored_(stored),
          fetches_(http), attempts_(chunks.size(), 0) {}

    // Runs until nothing is in flight or waiting; returns the bytes stored before a failure
    // was seen, or throws the first failure.
    std::int64_t run(const ProgressCallback& report) {
        fill();
        while (busy()) {
            for (const Storer::Stored& stored : storer_.takeStored()) settleStored(stored, report);
            restartDue();
            if (!busy()) break;
            std::optional<net::Fetched> fetched;
            {
                const PhaseTimer receiving(profile_, PassPhase::receive);
                fetched = fetches_.next(nextRestart());
            }
            if (fetched) settle(std::move(*fetched));
        }
        if (firstFailure_) std::rethrow_exception(firstFailure_);
        return completed_;
    }

private:
    struct Paused {
        std::size_t chunk = 0;
        Clock::time_point due;
    };

    void begin(std::size_t chunk) {
        try {
            fetches_.start(chunk, chunkObjectUrl(channel_, chunks_[chunk].sha256.text()), chunks_[chunk].bytes);
        } catch (const net::NetworkError&) {  // the transfer was closed under us
            fail(std::current_exception());
        }
    }

    // Requests in flight, chunks paused before a retry and bodies not yet stored: each holds
    // one of the six places, so at most six bodies are held at once.
    [[nodiscard]] std::size_t placesTaken() const { return fetches_.inFlight() + paused_.size() + storer_.pending(); }
    [[nodiscard]] bool busy() const { return placesTaken() > 0; }

    void fill() {
        while (!firstFailure_ && next_ < chunks_.size() && placesTaken() < static_cast<std::size_t>(downloadWorkers))
            begin(next_++);
    }

    void restartDue() {
        const Clock::time_point now = Clock::now();
        for (auto pause = paused_.begin(); pause != paused_.end();) {
            if (pause->due > now) {
                ++pause;
                continue;
            }
            const std::size_t chunk = pause->chunk;
            pause = paused_.erase(pause);
            begin(chunk);
        }
    }

    [[nodiscard]] Clock::time_point nextRestart() const {
        Clock::time_point earliest = Clock::time_point::max();
        for (const Paused& pause : paused_) earliest = std::min(earliest, pause.due);
        return earliest;
    }

    // The first failure ends the phase: nothing new starts and paused chunks give up, while
    // requests already in flight run to their end and are still stored.
    void fail(std::exception_ptr failure) {
        if (!firstFailure_) firstFailure_ = std::move(failure);
        paused_.clear();
    }

    // A body that arrived is checked here and stored beside this thread; a failed fetch is
    // paused before its retry or ends the phase.
    void settle(net::Fetched fetched) {
        const PatchChunk& chunk = chunks_[fetched.tag];
        if (fetched.failure) {
            int& attempt = attempts_[fetched.tag];
            if (firstFailure_ || attempt >= retriesAfterFirstAttempt || !worthRetrying(fetched.failure))
                return fail(std::move(fetched.failure));
            ++attempt;
            paused_.push_back({fetched.tag, Clock::now() + retryStep * attempt});
            return;
        }
        try {
            const PhaseTimer hashing(profile_, PassPhase::hash);
            checkBody(chunk, fetched.body);
        } catch (const PatchError&) {
            return fail(std::current_exception());
        }
        storer_.store(fetched.tag, chunk, std::move(fetched.body));
    }

    void settleStored(const Storer::Stored& stored, const ProgressCallback& report) {
        if (stored.failure) return fail(stored.failure);
        if (firstFailure_) return;
        completed_ += chunks_[stored.tag].bytes;
        if (stored_) stored_(chunks_[stored.tag]);
        report({downloadingText, completed_, total_});
        fill();
    }

    const std::vector<PatchChunk>& chunks_;
    const std::int64_t total_;
    const platform::Directory& cache_;
    const std::string& channel_;
    PassProfile* profile_;
    const ChunkStored& stored_;
    net::FetchQueue fetches_;
    Storer storer_{cache_, fetches_, profile_};  // ends before the queue: it wakes the queue's owner
    std::vector<int> attempts_;
    std::vector<Paused> paused_;
    std::size_t next_ = 0;
    std::int64_t completed_ = 0;
    std::exception_ptr firstFailure_;
};

}  // namespace

std::string chunkObjectUrl(const std::string& channel, const std::string& digest) {
    return channel + wire::objectPath(digest);
}

std::int64_t downloadMissing(const std::vector<PatchChunk>& chunks, net::Transfer& http, const platform::Directory& cache,
                             const std::string& channel, const ProgressCallback& status, PassProfile* profile,
                             const ChunkStored& stored) {
    std::int64_t total = 0;
    for (const PatchChunk& chunk : chunks) total += chunk.bytes;
    status({downloadingText, 0, total});
    Downloads downloads(chunks, total, http, cache, channel, profile, stored);
    return downloads.run(status);
}

}  // namespace tarnwick
