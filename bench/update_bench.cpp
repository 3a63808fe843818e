// The update engines on 1 GiB: indexFile's content-defined pass against `openssl speed -evp
// sha256`, assemble against `cp` of the same bytes on the same disk, and downloadMissing
// from a local HTTPS server (in a child process) with this process's peak memory, measured
// before anything else has run.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "bench/support/reference.hpp"
#include "bench/support/server_process.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/temporary_directory.hpp"
#include "records/digest.hpp"
#include "tests/support/https_server.hpp"
#include "update/assembly.hpp"
#include "update/chunk_download.hpp"
#include "update/chunk_index.hpp"
#include "wire/chunking.hpp"

namespace tarnwick::bench {
namespace {

// The pack is 1 GiB and each download object is 2 MiB, so objectCount is 512.
constexpr std::size_t packBytes = 1u << 30;
constexpr std::size_t markerSpacing = 1'300'000;  // about one content-defined cut per 1.3 MB
constexpr std::size_t objectBytes = 2u << 20;
constexpr int objectCount = static_cast<int>(packBytes / objectBytes);

// Fast deterministic filler (xorshift64*), free of "{" so that only placed markers cut.
void fill(std::uint8_t* out, std::size_t bytes, std::uint64_t seed) {
    // Scrambling the seed and adding one gives seed 0 a starting state of 1, not 0.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < bytes; i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        std::uint64_t word = state * 0x2545F4914F6CDD1Dull;
        // Each 64-bit word gives eight bytes, lowest byte first. The i + b bound stops a final
        // partial word at the end of the buffer.
        for (std::size_t b = 0; b < 8 && i + b < bytes; ++b, word >>= 8)
            out[i + b] = static_cast<std::uint8_t>(word) == '{' ? '}' : static_cast<std::uint8_t>(word);
    }
}

// Measures wall time on the steady clock, so clock adjustments cannot skew it.
double seconds(const std::function<void()>& work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double best(int rounds, const std::function<double()>& run) {
    // 1e9 seconds is a starting value that any real round beats; the result is the fastest round.
    double fastest = 1e9;
    for (int i = 0; i < rounds; ++i) fastest = std::min(fastest, run());
    return fastest;
}

// Writes the 1 GiB pack file, then cuts it with the content chunker and lists every chunk's digest
// and size in listed, in file order.
struct Pack {
    platform::TemporaryDirectory dir{"update-bench"};
    std::filesystem::path file = dir / "pack.bin";
    PatchFile listed;

    Pack() {
        std::vector<std::uint8_t> block(64u << 20);
        const platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        // The pack is 16 blocks of 64 MiB. Each block is filled using its file offset as the seed,
        // so no two blocks repeat.
        for (std::size_t written = 0; written < packBytes; written += block.size()) {
            fill(block.data(), block.size(), written);
            // Markers land at file offsets that are multiples of markerSpacing. For the block at
            // 67108864, 67108864 % 1300000 = 808864, so the first marker sits at 491136 in the
            // block, which is 67600000 = 52 × 1300000 in the file. The at + 3 bound keeps all
            // three bytes inside one block, and no marker is placed at offset 0.
            for (std::size_t at = markerSpacing - (written % markerSpacing); at + 3 < block.size(); at += markerSpacing) {
                block[at] = '{';
                block[at + 1] = '9';
                block[at + 2] = 0x05;
            }
            platform::writeAll(fd.get(), block);
        }
        const FileHandle handle = openRegular(file);
        ContentChunker chunker(handle.descriptor());
        listed = {"Contents/Resources/pack.bin", 0644, static_cast<std::int64_t>(packBytes), {}, {}};
        // nextRun returns batches of cut chunks, and an empty batch at the end of the file.
        for (auto run = chunker.nextRun(); !run.empty(); run = chunker.nextRun())
            for (const CutChunk& chunk : run)
                listed.chunks.push_back({patchDigest(chunk.bytes), static_cast<std::int64_t>(chunk.bytes.size())});
    }
};

double indexRate(const Pack& pack) {
    const ManifestDigest absent(std::string(64, '0'));
    const WantedChunks wanted{{absent, 1}};  // never found: the whole file is cut and hashed
    // Each round starts with an empty FoundSlices, and only the fastest of three rounds counts;
    // the rate is 1 GiB divided by that time.
    const double elapsed = best(3, [&] {
        FoundSlices found;
        return seconds([&] { indexFile(FileAt::of(pack.file), nullptr, wanted, found); });
    });
    return static_cast<double>(packBytes) / elapsed;
}

// Returns assemble's bytes per second first and cp's second, both measured over the same 1 GiB.
std::pair<double, double> assembleAndCopyRates(const Pack& pack) {
    PatchManifest manifest;
    manifest.directories = {"Contents", "Contents/Resources"};
    manifest.files = {pack.listed};
    FoundSlices pieces;
    const FileAt packFile = FileAt::of(pack.file);
    std::uint64_t offset = 0;
    // Each chunk digest maps to its slice of the pack at the running offset. For a repeated
    // digest, try_emplace keeps the first position, while the offset still advances past the
    // repeat.
    for (const PatchChunk& chunk : pack.listed.chunks) {
        pieces.try_emplace(chunk.sha256, Slice{packFile, offset});
        offset += static_cast<std::uint64_t>(chunk.bytes);
    }
    const auto stage = pack.dir / "stage";
    const double assembled = best(3, [&] {
        // The stage is emptied and recreated before each round, so assemble always writes into an
        // empty directory.
        std::filesystem::remove_all(stage);
        std::filesystem::create_directory(stage);
        return seconds([&] { assemble(manifest, stage / "Tarnwick.app", pieces, {}); });
    });
    // cp runs through std::system, so starting the shell is also inside the timed copy.
    const std::string copy = "cp " + pack.file.string() + " " + (pack.dir / "copy.bin").string();
    const double copied = best(3, [&] {
        // The previous copy is removed first so cp always writes a new file; remove returns false
        // without throwing when there is nothing to remove.
        std::filesystem::remove(pack.dir / "copy.bin");
        return seconds([&] {
            if (std::system(copy.c_str()) != 0) throw std::runtime_error("cp failed");
        });
    });
    std::filesystem::remove_all(stage);
    std::filesystem::remove(pack.dir / "copy.bin");
    return {static_cast<double>(packBytes) / assembled, static_cast<double>(packBytes) / copied};
}

std::string objectContent(int index) {
    std::string body(objectBytes, '\0');
    // The seed is 1000 + index, so the server and this process can each regenerate any body from
    // its index alone.
    fill(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), 1000 + static_cast<std::uint64_t>(index));
    return body;
}

}  // namespace
}  // namespace tarnwick::bench

int main() {
    using namespace tarnwick;
    using namespace tarnwick::bench;
    tarnwick::platform::reuseFreedMemory();  // as the launcher's entry point does
    // The server is forked first, while this process is still small. The child maps each of the
    // 512 digests to its index and answers an object path by regenerating that body.
    const ServerProcess server([](test::HttpsServer& https) {
        // The map is held in a shared_ptr, so every copy of the handler shares one map.
        auto indexOf = std::make_shared<std::map<std::string, int>>();
        for (int i = 0; i < objectCount; ++i) (*indexOf)[patchDigest(objectContent(i))] = i;
        https.routes().Get(R"(/beta/mac/objects/[0-9a-f]{2}/([0-9a-f]{64})\.bin)",
                           [indexOf](const httplib::Request& request, httplib::Response& response) {
                               // matches[1] is the 64-hex-digit digest captured by the route
                               // pattern.
                               response.set_content(objectContent(indexOf->at(request.matches[1])),
                                                    "application/octet-stream");
                           });
    });
    const std::string caPem = test::testCertificates().caPem;
    // Taken after the fork and before any body is built here, to serve as the baseline for the
    // download.
    const double memoryBeforeDownload = peakMemoryMiB();
    std::vector<PatchChunk> chunks;
    // The wanted list is built from the same contents the server regenerates, one temporary 2 MiB
    // body per object.
    for (int i = 0; i < objectCount; ++i)
        chunks.push_back({patchDigest(objectContent(i)), static_cast<std::int64_t>(objectBytes)});
    const std::string channel = server.url("/beta/mac/");
    const platform::TemporaryDirectory cacheDir("update-bench-cache");
    net::Transfer http(net::TransferOptions{{}, caPem});
    const double downloaded = seconds([&] {
        // The cache directory is new, so all 512 objects start out missing; progress reports are
        // ignored.
        downloadMissing(chunks, http, platform::Directory::open(cacheDir.path()), channel, [](const PatchProgress&) {});
    });
    http.close();

    // This is read before Pack allocates its 64 MiB block, because ru_maxrss only ever grows, so
    // the figure covers the download alone.
    const double memoryAfterDownload = peakMemoryMiB();

    const double openssl = opensslSha256BytesPerSecond();
    double indexed = 0;
    std::pair<double, double> assembled;
    {
        // Pack is scoped so that it is destroyed before the results print.
        const Pack pack;
        std::printf("pack of %zu MiB in %zu content-defined chunks\n", packBytes >> 20, pack.listed.chunks.size());
        indexed = indexRate(pack);
        assembled = assembleAndCopyRates(pack);
    }

    printRatio("indexFile (content-defined) B/s / openssl B/s", indexed, openssl, ">= 0.85");
    printRatio("assemble B/s / cp B/s (same disk)", assembled.first, assembled.second, ">= 0.7");
    std::printf("downloadMissing: %d objects of %zu MiB in %.2f s (%.0f MB/s); peak memory %.0f MiB "
                "(before the download %.0f MiB; six bodies are %zu MiB)\n",
                objectCount, objectBytes >> 20, downloaded, static_cast<double>(packBytes) / downloaded / 1e6,
                memoryAfterDownload, memoryBeforeDownload, 6 * (objectBytes >> 20));
}
