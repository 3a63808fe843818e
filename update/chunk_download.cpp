#include "update/chunk_download.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/files.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"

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
    if (static_cast<std::int64_t>(body.size()) != chunk.bytes || patchDigest(body) != chunk.sha256)
        throw PatchError("An update failed its integrity check. The installed game has been preserved.");
}

// Not flushed to disk: an object is hashed again before any use, so one that a power loss
// left incomplete is removed then, and a flush per object would halve the download rate.
void store(const PatchChunk& chunk, const std::vector<std::uint8_t>& body, const platform::Directory& cache) {
    cache.writeAtomically(chunk.sha256, body, objectMode, platform::Directory::Durability::cached);
}

// The download phase, driven from the caller's thread: the transfer keeps up to six
// requests in flight while this thread verifies and stores the bodies that have arrived.
// A chunk waiting out its retry pause still holds one of the six places, as a worker would.
class Downloads {
public:
    Downloads(const std::vector<PatchChunk>& chunks, std::int64_t total, Transfer& http,
              const platform::Directory& cache, const std::string& channel, PassProfile* profile)
        : chunks_(chunks), total_(total), cache_(cache), channel_(channel), profile_(profile), fetches_(http),
          attempts_(chunks.size(), 0) {}

    // Runs until nothing is in flight or waiting; returns the bytes stored before a failure
    // was seen, or throws the first failure.
    std::int64_t run(const ProgressCallback& report) {
        fill();
        while (fetches_.inFlight() > 0 || !paused_.empty()) {
            restartDue();
            std::optional<Fetched> fetched;
            {
                const PhaseTimer receiving(profile_, PassPhase::receive);
                fetched = fetches_.next(nextRestart());
            }
            if (fetched) settle(std::move(*fetched), report);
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
            fetches_.start(chunk, chunkObjectUrl(channel_, chunks_[chunk].sha256), chunks_[chunk].bytes);
        } catch (const net::NetworkError&) {  // the transfer was closed under us
            fail(std::current_exception());
        }
    }

    void fill() {
        while (!firstFailure_ && next_ < chunks_.size() &&
               fetches_.inFlight() + paused_.size() < static_cast<std::size_t>(downloadWorkers))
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

    void settle(Fetched fetched, const ProgressCallback& report) {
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
            {
                const PhaseTimer hashing(profile_, PassPhase::hash);
                checkBody(chunk, fetched.body);
            }
            const PhaseTimer writing(profile_, PassPhase::cacheWrite);
            store(chunk, fetched.body, cache_);
        } catch (const std::exception&) {  // a wrong body or a disk that refuses it: final either way
            return fail(std::current_exception());
        }
        if (firstFailure_) return;
        completed_ += chunk.bytes;
        report({downloadingText, completed_, total_});
        fill();
    }

    const std::vector<PatchChunk>& chunks_;
    const std::int64_t total_;
    const platform::Directory& cache_;
    const std::string& channel_;
    PassProfile* profile_;
    FetchQueue fetches_;
    std::vector<int> attempts_;
    std::vector<Paused> paused_;
    std::size_t next_ = 0;
    std::int64_t completed_ = 0;
    std::exception_ptr firstFailure_;
};

}  // namespace

std::string chunkObjectUrl(const std::string& channel, const std::string& digest) {
    return channel + "objects/" + digest.substr(0, 2) + "/" + digest + ".bin";
}

std::int64_t downloadMissing(const std::vector<PatchChunk>& chunks, Transfer& http, const platform::Directory& cache,
                             const std::string& channel, const ProgressCallback& status, PassProfile* profile) {
    std::int64_t total = 0;
    for (const PatchChunk& chunk : chunks) total += chunk.bytes;
    status({downloadingText, 0, total});
    Downloads downloads(chunks, total, http, cache, channel, profile);
    return downloads.run(status);
}

}  // namespace tarnwick
