#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/network_error.hpp"
#include "wire/update_host.hpp"

namespace tarnwick {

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

// The HTTP fetcher of one update pass: whole resources into memory under a hard size limit,
// at most six connections per host, HTTPS only, no redirects, caches, cookies or stored
// credentials. One thread drives every request; any number of threads may call get() at
// once, each resumed exactly once. A final failure is a PatchError; anything else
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
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace tarnwick
