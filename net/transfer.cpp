#include "net/transfer.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "build_settings.hpp"
#include "net/internal/curl_session.hpp"
#include "records/patch_error.hpp"

namespace tarnwick::net {

namespace {

constexpr long statusOk = 200;
constexpr long receiveBufferBytes = 256 * 1024;

bool isTransientStatus(long status) {
    switch (status) {
        case 408: case 425: case 429: case 500: case 502: case 503: case 504: return true;
        default: return false;
    }
}

// Names ending in exactly ".json" are records that must come fresh from the origin.
bool bypassesCaches(std::string_view url) {
    const std::size_t end = std::min(url.find_first_of("?#"), url.size());
    const std::string_view path = url.substr(0, end);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot + 1) == "json";
}

std::exception_ptr unavailableOrOversized() {
    return std::make_exception_ptr(
        PatchError("The update service returned an unavailable or oversized file. Please try again."));
}

// Hands a finished request's body, or its failure, to whoever waits for it.
using Delivery = std::function<void(std::vector<std::uint8_t> body, std::exception_ptr failure)>;

// One request from get() until its caller is resumed. Only the engine thread touches it
// once it has been handed over, so its fields need no lock.
struct Request : net::Exchange {
    net::CurlEasy easy;
    net::CurlList headers;
    std::int64_t limit = 0;
    std::vector<std::uint8_t> data;
    std::exception_ptr failure;  // the first failure a callback decided; it wins over the client's
    Delivery deliver;

    void complete(CURLcode result) {
        if (failure) {
            deliver({}, failure);
        } else if (result != CURLE_OK) {
            deliver({}, std::make_exception_ptr(net::transportError(easy.get(), result)));
        } else {
            deliver(std::move(data), nullptr);
        }
    }

    // A 200 whose declared length fits the allowance is read; anything else is refused
    // before any body arrives.
    bool accept(long status, curl_off_t declared) override {
        if (status == statusOk && declared <= limit + Transfer::declaredLengthSlack) {
            if (declared > 0) data.reserve(static_cast<std::size_t>(std::min<curl_off_t>(declared, limit)));
            return true;
        }
        failure = isTransientStatus(status) ? std::make_exception_ptr(TransientError(status)) : unavailableOrOversized();
        return false;
    }

    bool take(const char* bytes, std::size_t size) override {
        if (static_cast<std::int64_t>(data.size() + size) > limit) {
            failure = std::make_exception_ptr(PatchError("An update file exceeded its signed size."));
            return false;
        }
        makeRoomFor(data.size() + size);
        const auto* piece = reinterpret_cast<const std::uint8_t*>(bytes);  // same type: a plain block copy
        data.insert(data.end(), piece, piece + size);
        return true;
    }

    // Doubles like the vector would, but never past the limit: a gzip body's declared length
    // says nothing of its decoded size, and a body refused at the limit must not have made
    // the fetcher hold more than the limit on the way there.
    void makeRoomFor(std::size_t needed) {
        if (needed <= data.capacity()) return;
        data.reserve(std::min(std::max(needed, 2 * data.capacity()), static_cast<std::size_t>(limit)));
    }
};

}  // namespace

TransferOptions TransferOptions::launcherDefaults() { return {TransferLimits{}, std::string(settings::extraCaPem)}; }

// Owns the libcurl multi handle and the one thread that drives it (the serial callback
// queue). get() hands requests over through `incoming`; that and `closed` are all the
// mutex guards.
struct Transfer::Engine {
    TransferOptions options;
    net::TrustStore trust;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<Request>> incoming;
    bool closed = false;
    std::unordered_map<CURL*, std::unique_ptr<Request>> active;
    std::thread thread;

    explicit Engine(TransferOptions chosen) : options(std::move(chosen)), trust(options.extraCaPem) {
        net::initialiseCurl();
        multi = curl_multi_init();
        if (multi == nullptr) throw net::NetworkError("the HTTP client could not be created");
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connectionsPerHost));
        // Left to itself, libcurl keeps only as many idle connections as there are requests
        // in flight at the moment one ends, so each lull between requests closes connections
        // that the next ones then open again, a TLS handshake each.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(connectionsPerHost));
        thread = std::thread([this] { run(); });
    }

    ~Engine() {
        stop();
        curl_multi_cleanup(multi);
    }

    void stop() {
        {
            const std::lock_guard lock(mutex);
            closed = true;
        }
        curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
    }

    std::unique_ptr<Request> prepare(const std::string& url, std::int64_t limit, Delivery deliver) const {
        auto request = std::make_unique<Request>();
        request->easy = net::newHttpsHandle(trust);
        request->limit = limit;
        request->deliver = std::move(deliver);
        CURL* h = request->easy.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receiveBufferBytes);
        request->attach(h);
        net::setTimeLimits(h, options.limits.withoutData, options.limits.perResource);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.perRequest.count()));
        if (bypassesCaches(url)) {
            request->headers.reset(curl_slist_append(nullptr, "Cache-Control: no-cache"));
            curl_slist_append(request->headers.get(), "Pragma: no-cache");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, request->headers.get());
        }
        return request;
    }

    void submit(std::unique_ptr<Request> request) {
        {
            const std::lock_guard lock(mutex);
            if (closed) throw net::NetworkError("cancelled");
            incoming.push_back(std::move(request));
        }
        curl_multi_wakeup(multi);
    }

    void run() {
        while (true) {
            std::vector<std::unique_ptr<Request>> added;
            bool closing = false;
            {
                const std::lock_guard lock(mutex);
                added.swap(incoming);
                closing = closed;
            }
            for (auto& request : added) {
                CURL* easy = request->easy.get();
                active.emplace(easy, std::move(request));
                curl_multi_add_handle(multi, easy);
            }
            if (closing) return cancelAll();
            int running = 0;
            curl_multi_perform(multi, &running);
            finishCompleted();
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    void finishCompleted() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto found = active.find(message->easy_handle);
            if (found == active.end()) continue;
            std::unique_ptr<Request> request = std::move(found->second);
            active.erase(found);
            curl_multi_remove_handle(multi, message->easy_handle);
            request->complete(message->data.result);
        }
    }

    void cancelAll() {
        for (auto& [easy, request] : active) {
            curl_multi_remove_handle(multi, easy);
            if (!request->failure) request->failure = std::make_exception_ptr(net::NetworkError("cancelled"));
            request->complete(CURLE_OK);
        }
        active.clear();
    }
};

Transfer::Transfer(TransferOptions options) : engine_(std::make_unique<Engine>(std::move(options))) {}

Transfer::~Transfer() = default;

std::vector<std::uint8_t> Transfer::get(const std::string& url, std::int64_t limit) {
    auto completion = std::make_shared<std::promise<std::vector<std::uint8_t>>>();
    auto result = completion->get_future();
    engine_->submit(engine_->prepare(url, limit, [completion](std::vector<std::uint8_t> body, std::exception_ptr failure) {
        if (failure) {
            completion->set_exception(std::move(failure));
        } else {
            completion->set_value(std::move(body));
        }
    }));
    return result.get();
}

void Transfer::close() { engine_->stop(); }

// Filled by the engine thread, emptied by the queue's owner. Shared with every request of
// the queue, so a late delivery never reaches freed memory.
struct FetchQueue::Finished {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Fetched> results;
    bool interrupted = false;

    void add(Fetched fetched) {
        {
            const std::lock_guard lock(mutex);
            results.push_back(std::move(fetched));
        }
        arrived.notify_one();
    }
};

FetchQueue::FetchQueue(Transfer& transfer) : transfer_(transfer), finished_(std::make_shared<Finished>()) {}

FetchQueue::~FetchQueue() {
    // Every request ends, with its body, a failure or the cancellation of close().
    while (inFlight_ > 0) next(std::chrono::steady_clock::time_point::max());
}

void FetchQueue::start(std::size_t tag, const std::string& url, std::int64_t limit) {
    Transfer::Engine& engine = *transfer_.engine_;
    engine.submit(engine.prepare(url, limit, [finished = finished_, tag](std::vector<std::uint8_t> body,
                                                                         std::exception_ptr failure) {
        finished->add({tag, std::move(body), std::move(failure)});
    }));
    ++inFlight_;
}

void FetchQueue::interrupt() {
    {
        const std::lock_guard lock(finished_->mutex);
        finished_->interrupted = true;
    }
    finished_->arrived.notify_one();
}

std::optional<Fetched> FetchQueue::next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(finished_->mutex);
    const auto attend = [&] { return !finished_->results.empty() || finished_->interrupted; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        finished_->arrived.wait(lock, attend);
    } else if (!finished_->arrived.wait_until(lock, deadline, attend)) {
        return std::nullopt;
    }
    if (finished_->results.empty()) {
        finished_->interrupted = false;
        return std::nullopt;
    }
    Fetched fetched = std::move(finished_->results.front());
    finished_->results.pop_front();
    --inFlight_;
    return fetched;
}

}  // namespace tarnwick::net
