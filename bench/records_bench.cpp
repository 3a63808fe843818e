// Reading a manifest at every cap (32,768 entries, 65,536 chunks) against the cost of the
// Ed25519 check of its signature alone.
#include <malloc.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "bench/support/reference.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/temporary_directory.hpp"
#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/signing_key.hpp"

namespace tarnwick::bench {
namespace {

struct Fixture {
    platform::TemporaryDirectory dir{"records-bench"};
    publish::SigningKey key = publish::SigningKey::generate();
    std::filesystem::path publicKey = dir / "update.pub";
    std::string payload;
    std::vector<std::uint8_t> envelope;
    std::vector<std::uint8_t> signature;

    Fixture() {
        const auto raw = key.publicKey();
        platform::atomicWrite(publicKey, raw);
        payload = publish::manifestPayload(manifestAtCaps());
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                  payload.size());
        const std::string text = key.envelope(bytes);
        envelope.assign(text.begin(), text.end());
        signature = key.sign(bytes);
    }

    static PatchManifest manifestAtCaps() {
        PatchManifest manifest;
        manifest.launcherRevision = std::string(64, 'a');
        manifest.schema = 2;
        manifest.platform = "macos-universal";
        manifest.channel = "beta";
        manifest.version = "1.0.0 (benchmark)";
        manifest.sequence = 1;
        manifest.directories = {"Contents", "Contents/Resources"};
        const std::size_t fileCount = ManifestLimits::maxEntries - manifest.directories.size();
        std::size_t chunksLeft = ManifestLimits::maxChunks;
        for (std::size_t i = 0; i < fileCount; ++i) {
            PatchFile file;
            file.path = i == 0 ? "Contents/Info.plist" : "Contents/Resources/asset-" + std::to_string(i) + ".pak";
            file.mode = 0644;
            const std::size_t chunks = std::min<std::size_t>(chunksLeft, i == 0 ? 6 : 2);
            chunksLeft -= chunks;
            for (std::size_t c = 0; c < chunks; ++c) {
                file.chunks.push_back({patchDigest(file.path + "#" + std::to_string(c)), 150'000});
                file.bytes += 150'000;
            }
            file.sha256 = patchDigest(file.path);
            manifest.files.push_back(std::move(file));
        }
        return manifest;
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The reader as the launcher runs it: freed memory stays with the allocator between reads.
void ManifestRead(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        ReadManifest read = PatchManifest::read(f.envelope, f.publicKey);
        benchmark::DoNotOptimize(read);
        state.PauseTiming();  // freeing the previous result is not part of reading one
        { const ReadManifest discarded = std::move(read); }
        state.ResumeTiming();
    }
}
BENCHMARK(ManifestRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Every read on memory fresh from the kernel, as the launcher's one read per pass gets it.
// On this kind of virtual machine a first touch of a page is slow (about 3.5 ms per MiB),
// and it then dominates.
void ManifestReadFreshMemory(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(PatchManifest::read(f.envelope, f.publicKey));
    }
}
BENCHMARK(ManifestReadFreshMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void SignatureCheckOnly(benchmark::State& state) {
    Fixture& f = fixture();
    const auto raw = f.key.publicKey();
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx, f.signature.data(), f.signature.size(),
                                                  reinterpret_cast<const unsigned char*>(f.payload.data()),
                                                  f.payload.size()));
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
}
BENCHMARK(SignatureCheckOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
    using namespace tarnwick::bench;
    tarnwick::platform::keepLargeFreedBlocks();  // as the launcher's entry point does
    const Results results = runBenchmarks(argc, argv);
    std::printf("\nmanifest at the caps: envelope %.1f MiB, peak memory %.0f MiB\n",
                static_cast<double>(fixture().envelope.size()) / (1 << 20), peakMemoryMiB());
    printRatio("read+validate s / signature-only s", results.seconds("ManifestRead"), results.seconds("SignatureCheckOnly"), "<= 3");
    printRatio("same on fresh memory s / signature-only s", results.seconds("ManifestReadFreshMemory"),
               results.seconds("SignatureCheckOnly"), "shown for context");
}
