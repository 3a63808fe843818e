/*
 * Tests downloadMissing, which fetches chunk objects over HTTPS into a cache directory and reports
 * progress as it goes. ObjectServer serves each object by digest from an in-memory table, answers
 * scripted statuses first, and can hold requests at gates so tests fix the concurrency and
 * ordering they check. Each test builds a server, adds objects, calls download() and then inspects
 * the outcome text, the progress reports, the server's hit counts and which files the cache holds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "records/digest.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/https_server.hpp"
#include "tree/file_nodes.hpp"
#include "update/chunk_download.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::outcomeOf;

// Shared by the tests whose served body fails its size or digest check.
constexpr const char* integrity = "An update failed its integrity check. The installed game has been preserved.";

// Serves chunk objects from a table; a script of statuses per digest comes first. A
// request can be held at a gate until a condition on what the server has seen holds.
class ObjectServer {
public:
    // How long a gate waits for its condition before letting the request through anyway
    // (the test's own assertions then report what did not happen).
    static constexpr auto gateLimit = 60s;

    // The route is registered before start(), so no request arrives unrouted; the second capture
    // group is the full 64-hex digest used as the table key.
    ObjectServer() {
        server.routes().Get(R"(/beta/mac/objects/([0-9a-f]{2})/([0-9a-f]{64})\.bin)",
                            [this](const httplib::Request& request, httplib::Response& response) {
                                // Constructed first, so it spans the gate wait as well as the
                                // answer.
                                const test::HttpsServer::Visit visit(server, request);
                                const std::string digest = request.matches[2];
                                waitAtGate(digest);
                                serve(digest, response);
                            });
        server.start();
    }

    // Requests for `digest` wait until `open` holds (checked whenever a request arrives or
    // is answered, under the server's lock).
    void gate(const std::string& digest, std::function<bool()> open) {
        const std::lock_guard lock(mutex);
        gates[digest] = std::move(open);
    }
    // Every request waits until `count` requests are in flight at once.
    void holdUntilInFlight(int count) {
        const std::lock_guard lock(mutex);
        // Counts arrivals since construction, not requests now waiting; every request, whatever
        // its digest, waits until `count` have arrived.
        inFlightWanted = count;
    }
    // For gate conditions, which run under the server's lock.
    int answeredLocked(const std::string& digest) { return answeredCount[digest]; }

    // Stores content under its own digest and returns the chunk a downloader would be asked for.
    PatchChunk add(const std::string& content) {
        const std::string digest = patchDigest(content);
        const std::lock_guard lock(mutex);
        objects[digest] = content;
        return {digest, static_cast<std::int64_t>(content.size())};
    }

    // Each status answers one request, in order, before the real object is served.
    void script(const std::string& digest, std::vector<int> statuses) {
        const std::lock_guard lock(mutex);
        scripted[digest] = std::move(statuses);
    }

    // Keeps the digest but changes the body, so the bytes served no longer match the chunk.
    void replaceBody(const std::string& digest, std::string body) {
        const std::lock_guard lock(mutex);
        objects[digest] = std::move(body);
    }

    // Counts every answered request, scripted statuses included.
    int hits(const std::string& digest) {
        const std::lock_guard lock(mutex);
        return hitCount[digest];
    }

    std::string channel() const { return server.url("/beta/mac/"); }
    test::HttpsServer server;

private:
    // Each arrival wakes waiting requests to recheck the crowd count; the wait ends once this
    // digest's gate holds (no gate counts as open) and enough requests have arrived, or after
    // gateLimit.
    void waitAtGate(const std::string& digest) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait_for(lock, gateLimit, [&] {
            const auto found = gates.find(digest);
            const bool gateOpen = found == gates.end() || found->second();
            return gateOpen && arrived >= inFlightWanted;
        });
        inFlightWanted = 0;  // once reached, the crowd gate stays open
    }

    // answeredCount rises and waiters are woken before the status is chosen, so a gate on this
    // digest can open once the lock is released.
    void serve(const std::string& digest, httplib::Response& response) {
        const std::lock_guard lock(mutex);
        ++answeredCount[digest];
        changed.notify_all();
        ++hitCount[digest];
        auto& statuses = scripted[digest];
        if (!statuses.empty()) {
            response.status = statuses.front();
            statuses.erase(statuses.begin());
            return;
        }
        const auto found = objects.find(digest);
        if (found == objects.end()) {
            // Unknown digests get 404, which the downloader treats as final.
            response.status = 404;
            return;
        }
        response.set_content(found->second, "application/octet-stream");
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::function<bool()>> gates;
    std::map<std::string, int> answeredCount;
    int arrived = 0;
    int inFlightWanted = 0;
    std::map<std::string, std::string> objects;
    std::map<std::string, std::vector<int>> scripted;
    std::map<std::string, int> hitCount;
};

class ChunkDownload : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"chunk-download"};
    std::filesystem::path cache = dir / "partial-objects";
    std::vector<PatchProgress> reports;

    // Opened once; a test that removes the cache removes it from under this descriptor.
    std::optional<platform::Directory> opened;

    void SetUp() override {
        std::filesystem::create_directory(cache);
        opened.emplace(platform::Directory::open(cache));
    }
    const platform::Directory& cacheDirectory() const { return *opened; }

    // A fresh Transfer per call, trusting only the test server's CA; reports accumulate across
    // calls.
    std::string download(const std::vector<PatchChunk>& chunks, ObjectServer& objects) {
        net::Transfer http(net::TransferOptions{{}, objects.server.caPem()});
        return outcomeOf([&] {
            downloadMissing(chunks, http, cacheDirectory(), objects.channel(),
                            [&](const PatchProgress& p) { reports.push_back(p); });
        });
    }

    // Cached only if a file named by the digest has the chunk's size and that digest.
    bool cachedCorrectly(const PatchChunk& chunk) {
        const auto file = node(cache / chunk.sha256.text());
        return file && file->size == chunk.bytes && fileDigest(cache / chunk.sha256.text()) == chunk.sha256.text();
    }
};

TEST_F(ChunkDownload, StoresEveryChunkUnderItsDigestAndReportsWholeChunks) {
    ObjectServer objects;
    objects.holdUntilInFlight(6);  // the first requests meet before any is answered
    std::vector<PatchChunk> chunks;
    // Ten objects of 1000 to 1009 bytes, each a different repeated letter, so every digest
    // differs.
    for (int i = 0; i < 10; ++i) chunks.push_back(objects.add(std::string(1000 + i, static_cast<char>('a' + i))));
    EXPECT_EQ(download(chunks, objects), test::ok);
    for (const PatchChunk& chunk : chunks) EXPECT_TRUE(cachedCorrectly(chunk));
    // Exactly six: the gate shows six can run together, and no more ever do.
    EXPECT_EQ(objects.server.mostInFlight(), 6);
    // One report before any chunk plus one per chunk.
    ASSERT_EQ(reports.size(), 11u);
    // 10 × 1000 bytes plus the extra 0 + 1 + … + 9.
    const std::int64_t total = 10 * 1000 + 45;
    EXPECT_EQ(reports.front().completed, 0);
    EXPECT_EQ(reports.back().completed, total);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GT(reports[i].completed, reports[i - 1].completed);
        EXPECT_EQ(reports[i].total, total);
        EXPECT_EQ(reports[i].text, "Downloading updated files\u2026");
    }
    // Only digest-named objects remain, so no partial or temporary files are left.
    for (const auto& entry : std::filesystem::directory_iterator(cache))
        EXPECT_TRUE(isDigest(entry.path().filename().string())) << "left behind: " << entry.path();
}

TEST_F(ChunkDownload, EmptyListReportsOnceAndReturnsZero) {
    ObjectServer objects;
    net::Transfer http(net::TransferOptions{{}, objects.server.caPem()});
    EXPECT_EQ(downloadMissing({}, http, cacheDirectory(), objects.channel(),
                              [&](const PatchProgress& p) { reports.push_back(p); }),
              0);
    // Even with nothing to fetch, exactly one report is made, with a total of 0.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].total, 0);
}

TEST_F(ChunkDownload, RetriesTransientAnswersTwiceWithGrowingWaits) {
    ObjectServer objects;
    const PatchChunk chunk = objects.add("retried");
    // Two 503s, then the real object on the third request.
    objects.script(chunk.sha256.text(), {503, 503});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(download({chunk}, objects), test::ok);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms) << "waits of 0.4 s and 0.8 s";
    EXPECT_EQ(objects.hits(chunk.sha256.text()), 3);
    EXPECT_TRUE(cachedCorrectly(chunk));

    const PatchChunk failing = objects.add("never");
    // Three 503s use up every attempt: the run ends with the transfer's error and makes no fourth
    // request.
    objects.script(failing.sha256.text(), {503, 503, 503});
    EXPECT_EQ(download({failing}, objects), test::libraryError);
    EXPECT_EQ(objects.hits(failing.sha256.text()), 3);
}

TEST_F(ChunkDownload, FinalFailuresAreNotRetried) {
    ObjectServer objects;
    const PatchChunk missing{patchDigest("absent"), 6};
    // A 404 is final: one request only.
    EXPECT_EQ(download({missing}, objects),
              "The update service returned an unavailable or oversized file. Please try again.");
    EXPECT_EQ(objects.hits(missing.sha256.text()), 1);

    const PatchChunk shortBody = objects.add("full body");
    // One byte short of the signed size.
    objects.replaceBody(shortBody.sha256.text(), "full bod");
    EXPECT_EQ(download({shortBody}, objects), integrity);
    EXPECT_EQ(objects.hits(shortBody.sha256.text()), 1);

    const PatchChunk otherDigest = objects.add("same size");
    // Right length, wrong bytes, so only the digest check catches it.
    objects.replaceBody(otherDigest.sha256.text(), "SAME SIZE");
    EXPECT_EQ(download({otherDigest}, objects), integrity);

    const PatchChunk longBody = objects.add("long body");
    // One byte too many is reported as oversized, not as a failed integrity check.
    objects.replaceBody(longBody.sha256.text(), "long body!");
    EXPECT_EQ(download({longBody}, objects), "An update file exceeded its signed size.");
    EXPECT_EQ(objects.hits(longBody.sha256.text()), 1);
    // A rejected body leaves nothing under its digest.
    for (const PatchChunk& chunk : {shortBody, otherDigest, longBody})
        EXPECT_FALSE(std::filesystem::exists(cache / chunk.sha256.text()));
}

// A disk that refuses the object is not the network: fetching it again cannot help.
TEST_F(ChunkDownload, AStoreThatFailsIsNotRetried) {
    ObjectServer objects;
    const PatchChunk chunk = objects.add("nowhere to go");
    // Removes the cache from under the open descriptor, so storing the fetched object fails.
    std::filesystem::remove(cache);
    EXPECT_EQ(download({chunk}, objects), test::libraryError);
    EXPECT_EQ(objects.hits(chunk.sha256.text()), 1);
}

// Whatever the timing, the rule bounds what is started: six at first, then one more for
// each success the coordinating part counted before it saw the failure, and none after.
TEST_F(ChunkDownload, AFailureStopsNewWorkersAndLeavesOnlyCompleteObjects) {
    ObjectServer objects;
    std::vector<PatchChunk> chunks;
    for (int i = 0; i < 20; ++i) chunks.push_back(objects.add("object " + std::to_string(i)));
    const PatchChunk missing{patchDigest("absent"), 6};
    // The missing object is fourth in the list of 21.
    chunks.insert(chunks.begin() + 3, missing);
    EXPECT_EQ(download(chunks, objects),
              "The update service returned an unavailable or oversized file. Please try again.");
    EXPECT_EQ(objects.hits(missing.sha256.text()), 1);
    // The first report comes before any success, so the rest count the successes the coordinator
    // saw.
    const int successesCounted = static_cast<int>(reports.size()) - 1;
    int requested = 0;
    // A chunk counts as requested if the server answered it at least once.
    for (const PatchChunk& chunk : chunks) requested += objects.hits(chunk.sha256.text()) > 0 ? 1 : 0;
    EXPECT_LE(requested, 6 + successesCounted);
    int stored = 0;
    for (const auto& entry : std::filesystem::directory_iterator(cache)) {
        const std::string name = entry.path().filename().string();
        ASSERT_TRUE(isDigest(name)) << "left behind: " << name;
        EXPECT_EQ(fileDigest(entry.path()), name);
        ++stored;
    }
    // The failure kept at least one of the 20 real objects from being stored.
    EXPECT_LT(stored, 20);
}

// A request already in flight when the failure comes runs to its end and is stored.
TEST_F(ChunkDownload, ARequestInFlightAtTheFailureIsStillStored) {
    ObjectServer objects;
    const PatchChunk held = objects.add("in flight");
    const PatchChunk missing{patchDigest("absent"), 6};
    // held is answered only after missing has been, so it is still in flight when the failure
    // arrives.
    objects.gate(held.sha256.text(), [&] { return objects.answeredLocked(missing.sha256.text()) > 0; });
    EXPECT_EQ(download({held, missing}, objects),
              "The update service returned an unavailable or oversized file. Please try again.");
    EXPECT_TRUE(cachedCorrectly(held));
}

TEST_F(ChunkDownload, TheSameDigestTwiceIsFetchedTwiceAndStoredOnce) {
    ObjectServer objects;
    const PatchChunk chunk = objects.add("twice");
    EXPECT_EQ(download({chunk, chunk}, objects), test::ok);
    // Requests are not merged: both entries are fetched.
    EXPECT_EQ(objects.hits(chunk.sha256.text()), 2);
    EXPECT_TRUE(cachedCorrectly(chunk));
    // Yet the cache holds a single file for the digest.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarnwick
