// Fetching 200 chunk-sized objects (2 MiB) through one Transfer with six in flight, next to
// `curl --parallel --parallel-max 6` fetching the same list from the same local HTTPS
// server in the same run. The server runs in a child process so that this process's peak
// memory is the fetcher's alone.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "bench/support/reference.hpp"
#include "bench/support/server_process.hpp"
#include "net/transfer.hpp"
#include "platform/memory.hpp"
#include "platform/temporary_directory.hpp"
#include "tests/support/https_server.hpp"

namespace tarnwick::bench {
namespace {

// Together these make 200 objects of 2 MiB each (2u << 20 is 2,097,152 bytes), fetched six at a
// time, with each timing the fastest of three rounds.
constexpr int objectCount = 200;
constexpr std::size_t objectBytes = 2u << 20;
constexpr int inFlight = 6;
constexpr int rounds = 3;

// Six threads share one Transfer and each takes the next unfetched index until all 200 are
// claimed; the Transfer is built before the clock starts.
double fetchWithTransfer(const std::string& base, const std::string& caPem) {
    net::Transfer transfer(net::TransferOptions{{}, caPem});
    const auto started = std::chrono::steady_clock::now();
    std::atomic<int> next{0};
    std::vector<std::future<void>> workers;
    for (int w = 0; w < inFlight; ++w)
        workers.push_back(std::async(std::launch::async, [&] {
            // Each next++ hands an index to one worker only; once it passes objectCount, each
            // worker's next claim ends its loop, so the counter may run up to six past the end
            // without effect.
            for (int i = next++; i < objectCount; i = next++) {
                const auto body = transfer.get(base + "/objects/" + std::to_string(i) + ".bin", objectBytes);
                // A short body throws inside the worker; the exception waits in its future and is
                // rethrown by get below, ending the benchmark.
                if (body.size() != objectBytes) throw std::runtime_error("short object");
            }
        }));
    for (auto& worker : workers) worker.get();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// curl reads its URLs from a config file, one url and output pair per object, with the bodies
// discarded. The file is written before the clock starts, so only curl's run is timed, its process
// start included.
double fetchWithCurl(const std::string& base, const std::filesystem::path& dir) {
    std::ofstream config(dir / "curl.config");
    for (int i = 0; i < objectCount; ++i)
        config << "url = \"" << base << "/objects/" << i << ".bin\"\noutput = \"/dev/null\"\n";
    config.close();
    const std::string command = "curl --silent --show-error --fail --parallel --parallel-max " +
                                std::to_string(inFlight) + " --cacert " + (dir / "ca.pem").string() + " -K " +
                                (dir / "curl.config").string();
    const auto started = std::chrono::steady_clock::now();
    // With --fail, an HTTP error makes curl exit non-zero, which std::system reports here as a
    // non-zero status.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace
}  // namespace tarnwick::bench

int main() {
    using namespace tarnwick;
    using namespace tarnwick::bench;
    tarnwick::platform::reuseFreedMemory();  // as the launcher's entry point does
    // One 2 MiB body of 'o' bytes answers every /objects/N.bin path, whatever N is.
    const std::string body(objectBytes, 'o');
    const ServerProcess server([&](test::HttpsServer& https) {
        https.routes().Get(R"(/objects/(\d+)\.bin)", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "application/octet-stream");
        });
    });
    const std::string base = server.url("");
    const std::string caPem = test::testCertificates().caPem;

    const platform::TemporaryDirectory dir("net-bench");
    // curl takes the CA as a file path, whereas Transfer takes the PEM text itself.
    std::ofstream(dir / "ca.pem") << caPem;
    (void)fetchWithTransfer(base, caPem);  // warm up both sides
    // Starting at 1e9 s lets the first round's time replace the value; std::min then keeps each
    // fetcher's best round.
    double transferSeconds = 1e9;
    double curlSeconds = 1e9;
    for (int round = 0; round < rounds; ++round) {
        transferSeconds = std::min(transferSeconds, fetchWithTransfer(base, caPem));
        curlSeconds = std::min(curlSeconds, fetchWithCurl(base, dir.path()));
    }

    // Each round moves 200 × 2,097,152 = 419,430,400 bytes. The printed rates divide by 1e6, so a
    // 0.5 s round shows as 839 MB/s.
    const double bytes = static_cast<double>(objectCount) * objectBytes;
    std::printf("%d objects of %zu MiB, %d in flight, best of %d rounds\n", objectCount, objectBytes >> 20, inFlight,
                rounds);
    std::printf("Transfer: %.3f s (%.0f MB/s)   curl --parallel: %.3f s (%.0f MB/s)\n", transferSeconds,
                bytes / transferSeconds / 1e6, curlSeconds, bytes / curlSeconds / 1e6);
    std::printf("fetcher peak memory %.0f MiB (six bodies are %zu MiB)\n", peakMemoryMiB(), 6 * (objectBytes >> 20));
    // Both sides move the same bytes, so this ratio equals curlSeconds / transferSeconds: 1.0 s
    // against curl's 0.95 s gives 0.95.
    printRatio("Transfer B/s / curl --parallel B/s", bytes / transferSeconds, bytes / curlSeconds, ">= 0.9");
}
