/*
 * Tests net::Transfer, the HTTPS fetcher, against a local server with routes for fixed-length
 * bodies, chunked bodies without a declared length, chosen statuses and requests held at a gate.
 * classify maps each call to test::ok, the text of a PatchError, the label "transient" for
 * net::TransientError, or test::libraryError for any other exception. The concurrency tests hold
 * requests at RequestGate and read the server's counts of requests, connections and the most
 * requests in flight at once. TearDown releases both the gate and the `released` flag, so that
 * held handlers return before the server stops. Other tests cover size limits, gzip, status
 * classes, redirects, cache headers, FetchQueue, close(), stalls and trust.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "net/transfer.hpp"
#include "platform/temporary_directory.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/process.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::outcomeOf;

constexpr const char* unavailable = "The update service returned an unavailable or oversized file. Please try again.";
constexpr const char* exceeded = "An update file exceeded its signed size.";
// A label, not a message; classify returns it for TransientError in place of that error's text.
constexpr const char* transient = "transient";

// The outcome, with transient server answers told apart from other client errors.
template <typename Call>
std::string classify(Call&& call) {
    try {
        call();
    } catch (const net::TransientError&) {
        return transient;
    } catch (const PatchError& error) {
        return error.what();
    } catch (const std::exception&) {
        return test::libraryError;
    }
    return test::ok;
}

// Holds each request that reaches it until the test opens it. The test opens it once a
// number of requests are held at once, or when it gives up waiting for them, so a request
// that a failed test leaves behind is never held for good.
class RequestGate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        // The count rises before waiting and falls after release, so held_ is the number of
        // requests blocked right now.
        ++held_;
        // Wakes openOnceHeld so it can compare the new count with its target.
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --held_;
    }
    // True when `count` requests were held at once within a minute; open afterwards either way.
    [[nodiscard]] bool openOnceHeld(int count) {
        bool reached = false;
        {
            std::unique_lock lock(mutex_);
            // Waits at most 60 s for the target, and opens the gate whether or not it was reached,
            // so no request stays blocked because of a failed test.
            reached = changed_.wait_for(lock, 60s, [&] { return held_ >= count; });
        }
        open();
        return reached;
    }
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        // Notifies after releasing the lock, so the woken handlers can take the mutex at once.
        changed_.notify_all();
    }
    void close() {
        // Makes the next requests block again; held_ is left as it is.
        const std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
};

class TransferTest : public testing::Test {
protected:
    // Handlers that hold a request wait for this; it outlives the server, and TearDown
    // sets it on every way out of a test so that the server can stop.
    std::atomic<bool> released{false};
    // Declared before server, so like `released` it is destroyed after the server has stopped.
    RequestGate gate;  // holds /held/ requests; opened by TearDown likewise
    test::HttpsServer server;

    void TearDown() override {
        // Runs before the members are destroyed, so held handlers return before the server shuts
        // down.
        released = true;
        gate.open();
    }

    // Default limits, and the test server's CA as extra trust.
    net::TransferOptions options(net::TransferLimits limits = {}) { return {limits, server.caPem()}; }

    void SetUp() override {
        server.routes().Get(R"(/bytes/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            // /bytes/N answers N bytes of 'b' with a Content-Length header.
            response.set_content(std::string(std::stoul(request.matches[1]), 'b'), "application/octet-stream");
        });
        server.routes().Get(R"(/undeclared/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const std::size_t size = std::stoul(request.matches[1]);
            // Sends the body chunked, so no length is declared in advance.
            response.set_chunked_content_provider("application/octet-stream",
                                                  [size](std::size_t, httplib::DataSink& sink) {
                                                      sink.write(std::string(size, 'u').data(), size);
                                                      sink.done();
                                                      return true;
                                                  });
        });
        server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            // A 3xx status points to /bytes/5, which would succeed if it were followed.
            if (response.status / 100 == 3) response.set_header("Location", "/bytes/5");
            response.set_content("body", "text/plain");
        });
        server.routes().Get(R"(/held/(\w+))", [&](const httplib::Request& request, httplib::Response& response) {
            const test::HttpsServer::Visit visit(server, request);
            // Blocks here until the test opens the gate.
            gate.pass();
            response.set_content(std::string(100, 's'), "application/octet-stream");
        });
    }

    // Starts `count` requests for /held/ at once, each on a thread of its own.
    std::vector<std::future<std::size_t>> startHeld(net::Transfer& transfer, const std::string& name, int count) {
        std::vector<std::future<std::size_t>> fetches;
        for (int i = 0; i < count; ++i)
            fetches.push_back(std::async(std::launch::async, [&transfer, this, name, i] {
                return transfer.get(server.url("/held/" + name + std::to_string(i)), 100).size();
            }));
        return fetches;
    }
};

void expectAllServed(std::vector<std::future<std::size_t>>& fetches) {
    // get() blocks until each fetch ends, and rethrows its error if it failed.
    for (auto& fetch : fetches) EXPECT_EQ(fetch.get(), 100u);
}

TEST_F(TransferTest, ReturnsABodyOfExactlyTheLimit) {
    server.start();
    net::Transfer transfer(options());
    EXPECT_EQ(transfer.get(server.url("/bytes/1000"), 1000).size(), 1000u);
    EXPECT_EQ(transfer.get(server.url("/undeclared/1000"), 1000).size(), 1000u);
    // An empty body is returned as empty, not as a failure.
    EXPECT_TRUE(transfer.get(server.url("/bytes/0"), 10).empty());
}

TEST_F(TransferTest, OneByteOverTheLimitFailsDeclaredOrNot) {
    server.start();
    net::Transfer transfer(options());
    EXPECT_EQ(classify([&] { transfer.get(server.url("/bytes/1001"), 1000); }), exceeded);
    EXPECT_EQ(classify([&] { transfer.get(server.url("/undeclared/1001"), 1000); }), exceeded);
}

// 66536 is 1000 plus 65536, the largest Content-Length allowed past the header check for a limit
// of 1000. One byte more is refused as unavailable before any body is read.
TEST_F(TransferTest, DeclaredLengthGetsSlackOf65536) {
    server.start();
    net::Transfer transfer(options());
    // Accepted at the header stage, then refused for the bytes themselves.
    EXPECT_EQ(classify([&] { transfer.get(server.url("/bytes/66536"), 1000); }), exceeded);
    EXPECT_EQ(classify([&] { transfer.get(server.url("/bytes/66537"), 1000); }), unavailable);
}

struct StatusCase {
    const char* name;
    int status;
    const char* expected;
};

class TransferStatus : public TransferTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(TransferStatus, IsFinalOrTransient) {
    server.start();
    net::Transfer transfer(options());
    EXPECT_EQ(classify([&] { transfer.get(server.url("/status/" + std::to_string(GetParam().status)), 100); }),
              GetParam().expected);
}

// Redirects, 304, 403, 404, 206 and 501 are final and give "unavailable"; 408, 425, 429, 500 and
// 502 to 504 are transient.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TransferStatus,
    testing::Values(StatusCase{"moved_301", 301, unavailable}, StatusCase{"found_302", 302, unavailable},
                    StatusCase{"not_modified_304", 304, unavailable}, StatusCase{"forbidden_403", 403, unavailable},
                    StatusCase{"not_found_404", 404, unavailable}, StatusCase{"partial_206", 206, unavailable},
                    StatusCase{"not_implemented_501", 501, unavailable}, StatusCase{"timeout_408", 408, transient},
                    StatusCase{"too_early_425", 425, transient}, StatusCase{"too_many_429", 429, transient},
                    StatusCase{"internal_500", 500, transient}, StatusCase{"bad_gateway_502", 502, transient},
                    StatusCase{"unavailable_503", 503, transient}, StatusCase{"gateway_timeout_504", 504, transient}),
    test::RowName());

TEST_F(TransferTest, NeverFollowsARedirect) {
    // Counts visits to the redirect's target; it must stay at 0.
    int targetHits = 0;
    server.routes().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/target", 307);
    });
    server.routes().Get("/target", [&](const httplib::Request&, httplib::Response& response) {
        ++targetHits;
        response.set_content("x", "text/plain");
    });
    server.start();
    net::Transfer transfer(options());
    EXPECT_EQ(classify([&] { transfer.get(server.url("/moved"), 100); }), unavailable);
    EXPECT_EQ(targetHits, 0);
}

TEST_F(TransferTest, AsksForGzipAndBypassesCachesOnlyForJsonNames) {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::string>> seen;  // path -> (Accept-Encoding, Cache-Control)
    server.routes().Get(R"(/names/.*)", [&](const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(mutex);
        seen[request.path] = {request.get_header_value("Accept-Encoding"), request.get_header_value("Cache-Control")};
        // The content type is the same for every name, so whether no-cache is sent depends on the
        // name alone.
        response.set_content("{}", "application/octet-stream");
    });
    server.start();
    net::Transfer transfer(options());
    // Only a name ending in lowercase ".json" is expected to carry no-cache; ".JSON" and
    // ".json.bin" are not, and gzip is asked for in every case.
    for (const char* name : {"manifest-v2.json", "manifest.JSON", "chunk.bin", "manifest.json.bin"})
        transfer.get(server.url(std::string("/names/") + name), 100);
    EXPECT_EQ(seen["/names/manifest-v2.json"], std::make_pair(std::string("gzip"), std::string("no-cache")));
    EXPECT_EQ(seen["/names/manifest.JSON"].second, "");
    EXPECT_EQ(seen["/names/chunk.bin"], std::make_pair(std::string("gzip"), std::string()));
    EXPECT_EQ(seen["/names/manifest.json.bin"].second, "");
}

TEST_F(TransferTest, GzipIsUndoneAndTheLimitAppliesToDecodedBytes) {
    const std::string plain(200'000, 'z');
    // 64u << 20 is 67,108,864 zero bytes, which gzip shrinks to a small fraction of that.
    const std::string bomb = test::gzip(std::string(64u << 20, '\0'));
    server.routes().Get("/gzip", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        response.set_content(test::gzip(plain), "application/octet-stream");
    });
    server.routes().Get("/bomb", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        response.set_content(bomb, "application/octet-stream");
    });
    server.start();
    net::Transfer transfer(options());
    const auto body = transfer.get(server.url("/gzip"), 200'000);
    EXPECT_EQ(std::string(body.begin(), body.end()), plain);
    // The decoded body must not have reserved more than its 200,000-byte limit.
    EXPECT_LE(body.capacity(), 200'000u) << "the body's buffer grew past the limit";
    // The limit is 1u << 20 = 1,048,576 bytes, far below the 64 MiB the bomb decodes to.
    EXPECT_EQ(classify([&] { transfer.get(server.url("/bomb"), 1u << 20); }), exceeded);
}

// A body that decodes to far more than its limit is refused without the fetcher ever having
// asked for a block larger than the limit (measured in a process of its own).
TEST_F(TransferTest, AGzipBodyPastTheLimitNeverHoldsMoreThanTheLimit) {
    const std::string bomb = test::gzip(std::string(64u << 20, '\0'));
    server.routes().Get("/bomb", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        response.set_content(bomb, "application/octet-stream");
    });
    server.start();
    const platform::TemporaryDirectory dir{"gzip-peak"};
    test::writeFile(dir / "ca.pem", server.caPem());
    // 8u << 20 is 8,388,608 bytes; the probe prints the outcome text on one line, then "largest="
    // followed by the largest block it allocated.
    constexpr std::size_t limit = 8u << 20;
    const auto probe = test::runProcess(TARNWICK_TEST_NET_PROBE, {"largest-block", server.url("/bomb"),
                                                                  (dir / "ca.pem").string(), std::to_string(limit)});
    ASSERT_EQ(probe.status, 0) << probe.err;
    const std::string largest = "largest=";
    const std::size_t at = probe.out.find(largest);
    // Everything before "largest=" must be exactly the exceeded text and a newline.
    ASSERT_EQ(probe.out.substr(0, at), std::string(exceeded) + "\n");
    const std::size_t block = std::stoul(probe.out.substr(at + largest.size()));
    EXPECT_LE(block, limit);
    // At least half the limit, 4 MiB, shows the body was actually decoded up to near the limit and
    // not refused early.
    EXPECT_GE(block, limit / 2) << "the body should have grown close to its limit before it was refused";
}

TEST_F(TransferTest, RunsAtMostSixRequestsPerHostAtOnce) {
    server.start();
    net::Transfer transfer(options());
    auto fetches = startHeld(transfer, "request", 10);
    // Six requests must be held at once, and the other four wait for a free slot; once the gate
    // opens, all ten finish.
    ASSERT_TRUE(gate.openOnceHeld(6));
    expectAllServed(fetches);
    EXPECT_EQ(server.requests(), 10);
    EXPECT_EQ(server.mostInFlight(), 6);
    EXPECT_LE(server.connections(), 6u);
}

TEST_F(TransferTest, ConnectionsOfABurstStayOpenThroughALull) {
    server.start();
    net::Transfer transfer(options());
    auto first = startHeld(transfer, "first", 6);
    ASSERT_TRUE(gate.openOnceHeld(6)) << "the first burst holds six connections";
    expectAllServed(first);
    // The gate is still open, so this single request passes straight through.
    EXPECT_EQ(transfer.get(server.url("/held/alone"), 100).size(), 100u);  // one request in flight
    // The second burst is held again until six of its requests arrive.
    gate.close();
    auto second = startHeld(transfer, "second", 6);
    ASSERT_TRUE(gate.openOnceHeld(6));
    expectAllServed(second);
    // 6 + 1 + 6 = 13 requests in all, yet only six connections, so the idle ones survived the
    // single request in between.
    EXPECT_EQ(server.requests(), 13);
    EXPECT_EQ(server.connections(), 6u) << "the second burst reuses the first one's connections";
}

// One thread keeps several requests in flight and collects each exactly once, by its tag,
// with the body or the failure get() would have thrown.
TEST_F(TransferTest, AFetchQueueReturnsEachRequestOnceWithItsTag) {
    server.start();
    net::Transfer transfer(options());
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/bytes/5", test::ok}, {"/status/404", unavailable}, {"/bytes/11", exceeded}, {"/status/503", transient}};
    std::map<std::size_t, std::string> outcomes;
    {
        net::FetchQueue queue(transfer);
        for (std::size_t tag = 0; tag < requests.size(); ++tag) queue.start(tag, server.url(requests[tag].first), 10);
        EXPECT_EQ(queue.inFlight(), requests.size());
        while (queue.inFlight() > 0) {
            // time_point::max() waits without a deadline, for as long as a request is in flight.
            auto fetched = queue.next(std::chrono::steady_clock::time_point::max());
            ASSERT_TRUE(fetched);
            outcomes[fetched->tag] = classify([&] {
                // Rethrowing lets classify map a queued failure exactly as it would map one thrown
                // by get().
                if (fetched->failure) std::rethrow_exception(fetched->failure);
                if (fetched->body != std::vector<std::uint8_t>(5, 'b')) throw std::runtime_error("wrong body");
            });
        }
        // Once every tag has been collected, next() returns nothing by its short deadline.
        EXPECT_FALSE(queue.next(std::chrono::steady_clock::now() + 10ms)) << "nothing is returned twice";
    }
    ASSERT_EQ(outcomes.size(), requests.size());
    for (std::size_t tag = 0; tag < requests.size(); ++tag) EXPECT_EQ(outcomes[tag], requests[tag].second) << tag;
}

TEST_F(TransferTest, CloseFailsEveryRequestInFlight) {
    server.routes().Get(R"(/held/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
        const test::HttpsServer::Visit visit(server, request);
        while (!released) std::this_thread::sleep_for(10ms);
        response.set_content("late", "application/octet-stream");
    });
    server.start();
    net::Transfer transfer(options());
    std::vector<std::future<std::string>> fetches;
    for (int i = 0; i < 6; ++i)
        fetches.push_back(std::async(std::launch::async, [&, i] {
            return classify([&] { transfer.get(server.url("/held/" + std::to_string(i)), 100); });
        }));
    // Waits up to 3000 × 10 ms, 30 s, for all six requests to reach the server before closing.
    for (int waited = 0; server.requests() < 6 && waited < 3000; ++waited) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.requests(), 6);
    transfer.close();
    for (auto& fetch : fetches) EXPECT_EQ(fetch.get(), test::libraryError);
    // A transfer that has been closed also refuses new requests.
    EXPECT_EQ(classify([&] { transfer.get(server.url("/bytes/1"), 10); }), test::libraryError);
}

TEST_F(TransferTest, ABodyThatStopsArrivingTimesOut) {
    server.routes().Get("/stalled", [](const httplib::Request&, httplib::Response& response) {
        // Sends five bytes, then stalls for 3 s on the next call and returns false, which aborts
        // the response.
        response.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset > 0) {
                std::this_thread::sleep_for(3s);
                return false;
            }
            sink.write("start", 5);
            return true;
        });
    });
    server.start();
    // Of the three limits only the first, 1 s, is shorter than the 3 s stall, and the call must
    // fail within 5 s.
    net::Transfer transfer(options({1s, 5s, 10s}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(classify([&] { transfer.get(server.url("/stalled"), 100); }), test::libraryError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(TransferTest, ABodyShorterThanDeclaredIsATransportError) {
    server.routes().Get("/short", [](const httplib::Request&, httplib::Response& response) {
        // Declares 1000 bytes but sends only 9 before aborting.
        response.set_content_provider(1000, "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("only this", 9);
            return false;  // drops the connection with the rest never sent
        });
    });
    server.start();
    net::Transfer transfer(options());
    EXPECT_EQ(classify([&] { transfer.get(server.url("/short"), 1000); }), test::libraryError);
}

TEST_F(TransferTest, RefusesUntrustedServersAndPlainHttp) {
    server.start();
    // An empty extra CA leaves the test server's certificate unverifiable.
    net::Transfer untrusting(net::TransferOptions{{}, ""});
    EXPECT_EQ(classify([&] { untrusting.get(server.url("/bytes/1"), 10); }), test::libraryError);
    net::Transfer transfer(options());
    std::string plain = server.url("/bytes/1");
    // Replaces "https" (5 characters) with "http" at the same port, so the request is plain HTTP,
    // which has to be refused.
    plain.replace(0, 5, "http");
    EXPECT_EQ(classify([&] { transfer.get(plain, 10); }), test::libraryError);
}

}  // namespace
}  // namespace tarnwick
