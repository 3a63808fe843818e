#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/network_error.hpp"
#include "wire/update_host.hpp"

namespace tarnwick::net {

// A server answer worth retrying (408, 425, 429, 500, 502, 503, 504): the text is the
// platform's "resource unavailable"; the status is kept for the curious.
class TransientError : public net::NetworkError {
public:
    explicit TransientError(long status) : net::NetworkError("resource unavailable"), status_(status) {}
    [[nodiscard]] long status() const noexcept { return status_; }

private:
    long status_;
};

// How long a fetch may take. The launcher always uses the defaults; tests shorten them.
struct TransferLimits {
    std::chrono::milliseconds withoutData{std::chrono::seconds(25)};  // no body bytes arriving
    std::chrono::milliseconds perRequest{std::chrono::seconds(60)};   // connecting and TLS
    std::chrono::milliseconds perResource{std::chrono::seconds(90)};  // the whole exchange
};

struct TransferOptions {
    TransferLimits limits;
    std::string extraCaPem;  // a CA trusted besides the system store (test and demo builds)

    // The build's own settings: default limits and the CA of TARNWICK_EXTRA_CA, if any.
    static TransferOptions launcherDefaults();
};

class FetchQueue;

// The HTTP fetcher of one update pass: whole resources into memory under a hard size limit,
// at most six connections per host, HTTPS only, no redirects, caches, cookies or stored
// credentials. One thread drives every request; any number of threads may call get() at
// once, each resumed exactly once, and a FetchQueue lets one thread keep several requests
// in flight without a thread for each. A final failure is a PatchError; anything else
// (transport errors, transient statuses, close()) may be retried by the caller.
class Transfer {
public:
    static constexpr int connectionsPerHost = wire::requestsAtOnce;
    static constexpr std::int64_t declaredLengthSlack = 65'536;

    explicit Transfer(TransferOptions options = TransferOptions::launcherDefaults());
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // The whole body of `url` (at most `limit` bytes after gzip is undone), or a failure.
    std::vector<std::uint8_t> get(const std::string& url, std::int64_t limit);
    // Cancels every request in flight and refuses new ones. Safe to call more than once.
    void close();

private:
    friend class FetchQueue;
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// One finished request of a FetchQueue: the body, or the failure get() would have thrown.
struct Fetched {
    std::size_t tag = 0;
    std::vector<std::uint8_t> body;
    std::exception_ptr failure;
};

// Requests that one thread starts on a Transfer and collects as they finish, in whatever
// order: the transfer's own thread keeps them in flight, so the collecting thread is free
// to work on the bodies meanwhile. Leaving the queue waits for every request it started.
class FetchQueue {
public:
    explicit FetchQueue(Transfer& transfer);
    FetchQueue(const FetchQueue&) = delete;
    FetchQueue& operator=(const FetchQueue&) = delete;
    ~FetchQueue();

    // Starts fetching `url` as get() would; `tag` comes back with its result. A closed
    // transfer refuses it with the cancellation error.
    void start(std::size_t tag, const std::string& url, std::int64_t limit);
    // Started and not yet returned by next().
    [[nodiscard]] std::size_t inFlight() const noexcept { return inFlight_; }
    // The next finished request, or nothing when none finished before `deadline` or when
    // interrupt() was called since the last time next() returned nothing.
    std::optional<Fetched> next(std::chrono::steady_clock::time_point deadline);
    // From any thread: makes the owner's next() return at once, so it can attend to work
    // that finished elsewhere.
    void interrupt();

    struct Finished;

private:
    Transfer& transfer_;
    std::shared_ptr<Finished> finished_;
    std::size_t inFlight_ = 0;
};

}  // namespace tarnwick::net
