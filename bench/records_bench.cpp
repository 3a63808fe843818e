// Reading a manifest at every cap (32,768 entries, 65,536 chunks) against the cost of the
// Ed25519 check of its signature alone.
#include <malloc.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string_view>
#include <memory>

#include "bench/support/reference.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/temporary_directory.hpp"
#include "records/digest.hpp"
#include "records/envelope.hpp"
#include "records/manifest.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/signing_key.hpp"

namespace tarnwick::bench {
namespace {

// Holds a fresh signing key, its public key written into a temporary directory, and the manifest
// at every cap as payload, envelope and detached signature. Members are initialised in declaration
// order, so dir and key must stay above publicKey and above the constructor's uses of them.
struct Fixture {
    platform::TemporaryDirectory dir{"records-bench"};
    publish::SigningKey key = publish::SigningKey::generate();
    std::filesystem::path publicKey = dir / "update.pub";
    std::string payload;
    std::vector<std::uint8_t> envelope;
    std::vector<std::uint8_t> signature;

    Fixture() {
        const auto raw = key.publicKey();
        // Written to disk because every benchmarked read loads the key from this path.
        platform::atomicWrite(publicKey, raw);
        payload = publish::manifestPayload(manifestAtCaps());
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                  payload.size());
        const std::string text = key.envelope(bytes);
        envelope.assign(text.begin(), text.end());
        // The detached signature over the same payload bytes is what SignatureCheckOnly verifies.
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
        // With the caps the opening comment gives, 32,768 entries less the 2 directories leaves
        // 32,766 files. Six chunks for the first file and two for each other come to 6 + 32,765 ×
        // 2 = 65,536, exactly the chunk cap.
        const std::size_t fileCount = ManifestLimits::maxEntries - manifest.directories.size();
        std::size_t chunksLeft = ManifestLimits::maxChunks;
        for (std::size_t i = 0; i < fileCount; ++i) {
            PatchFile file;
            file.path = i == 0 ? "Contents/Info.plist" : "Contents/Resources/asset-" + std::to_string(i) + ".pak";
            file.mode = 0644;
            const std::size_t chunks = std::min<std::size_t>(chunksLeft, i == 0 ? 6 : 2);
            chunksLeft -= chunks;
            for (std::size_t c = 0; c < chunks; ++c) {
                // Digests made from path and index keep every chunk distinct; each chunk is
                // 150,000 bytes, so a two-chunk file totals 300,000 bytes.
                file.chunks.push_back({patchDigest(file.path + "#" + std::to_string(c)), 150'000});
                file.bytes += 150'000;
            }
            file.sha256 = patchDigest(file.path);
            manifest.files.push_back(std::move(file));
        }
        return manifest;
    }
};

// A function-local static: the first caller builds it outside any timed loop, and every benchmark
// and reportPeaks then see the same key and envelope.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The reader as the launcher runs it: freed memory stays with the allocator between reads.
void ManifestRead(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // The key file is loaded inside the timed part on every iteration.
        ReadManifest read = PatchManifest::read(f.envelope, PublicKey::load(f.publicKey));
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
        benchmark::DoNotOptimize(PatchManifest::read(f.envelope, PublicKey::load(f.publicKey)));
    }
}
BENCHMARK(ManifestReadFreshMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void SignatureCheckOnly(benchmark::State& state) {
    Fixture& f = fixture();
    const auto raw = f.key.publicKey();
    // The key object is built once, outside the loop; only the context setup and the one-shot
    // verify are timed.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 takes no separate digest, hence the null one, and it is checked only through the
        // one-shot EVP_DigestVerify over the whole message.
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx, f.signature.data(), f.signature.size(),
                                                  reinterpret_cast<const unsigned char*>(f.payload.data()),
                                                  f.payload.size()));
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
}
BENCHMARK(SignatureCheckOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What one read holds at its peak, measured in a process of its own: the envelope's bytes as
// read from disk, then PatchManifest::read. Prints the outcome and the peak resident memory.
int peakOfOneRead(const char* envelopeFile, const char* keyFile) {
    // One byte more than manifestEnvelopeLimit is requested, so a file past the limit reaches read
    // longer than the limit.
    const std::vector<std::uint8_t> envelope =
        platform::readUpTo(platform::openForReading(envelopeFile).get(), manifestEnvelopeLimit + 1);
    std::string outcome = "accepted";
    try {
        (void)PatchManifest::read(envelope, PublicKey::load(std::filesystem::path(keyFile)));
    } catch (const std::exception& failure) {
        outcome = failure.what();
    }
    // The output is one line, the peak in MiB and then the outcome. reportPeaks parses it with
    // sscanf and counts only "accepted" as valid.
    std::printf("%.1f %s\n", peakMemoryMiB(), outcome.c_str());
    return 0;
}

std::string base64Of(std::string_view bytes) {
    return encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// An envelope of exactly `size` bytes: the given members, then a "padding" array of zeros.
std::string paddedEnvelope(const std::string& members, std::size_t size) {
    std::string text = "{" + members + ",\"padding\":[0";
    while (text.size() + 4 <= size) text += ",0";
    text += "]";
    text.append(size - 1 - text.size(), ' ');
    return text + "}";
}

// The refusals a hostile server can send at the size cap, and the largest valid manifest.
void reportPeaks(const char* self) {
    Fixture& f = fixture();
    const std::size_t cap = manifestEnvelopeLimit;
    const std::string bogusSignature = base64Of(std::string(64, '\0'));
    const std::string smallPayload = base64Of(f.payload.substr(0, 1000));
    std::string zerosPayload = "[0";
    while ((zerosPayload.size() + 2) / 3 * 4 + 200 < cap) zerosPayload += ",0";
    zerosPayload += "]";
    // A signed payload with one directory, grown to millions of three-byte "a" entries, far beyond
    // the entry cap. The +6 covers the next four-character entry and the two closing characters.
    std::string entriesPayload = R"({"launcherRevision":")" + std::string(64, 'a') +
                                 R"(","schema":2,"platform":"macos-universal","channel":"beta","version":"1",)"
                                 R"("sequence":1,"files":[],"symlinks":[],"directories":["a")";
    while ((entriesPayload.size() + 6) / 3 * 4 + 200 < cap) entriesPayload += ",\"a\"";
    entriesPayload += "]}";

    const std::pair<const char*, std::string> cases[] = {
        {"largest valid manifest", std::string(f.envelope.begin(), f.envelope.end())},
        {"unsigned, 32 MiB of zeros beside the payload",
         paddedEnvelope(R"("payload":")" + smallPayload + R"(","signature":")" + bogusSignature + "\"", cap)},
        {"unsigned, a 24 MiB payload of zeros",
         R"({"payload":")" + base64Of(zerosPayload) + R"(","signature":")" + bogusSignature + "\"}"},
        {"signed, millions of one-character entries", f.key.envelope(std::span(
             reinterpret_cast<const std::uint8_t*>(entriesPayload.data()), entriesPayload.size()))},
    };
    std::printf("\npeak memory of one read, each in a process of its own:\n");
    for (const auto& [name, envelope] : cases) {
        const std::filesystem::path file = f.dir / "case.json";
        platform::atomicWrite(file, std::span(reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()));
        // Reruns this executable with --peak, which main sends to peakOfOneRead, so each peak
        // comes from a process that has done nothing else.
        const std::string command = std::string(self) + " --peak " + file.string() + " " + f.publicKey.string();
        FILE* child = ::popen(command.c_str(), "r");
        char line[512] = {};
        const bool read = child != nullptr && std::fgets(line, sizeof line, child) != nullptr;
        if (child != nullptr) ::pclose(child);
        double peak = 0;
        char outcome[400] = {};
        // A missing line, or one that is not a number followed by text, is reported rather than
        // counted.
        if (!read || std::sscanf(line, "%lf %399[^\n]", &peak, outcome) != 2) {
            std::printf("  %s: no measurement\n", name);
            continue;
        }
        const double sizeMiB = static_cast<double>(envelope.size()) / (1 << 20);
        const bool valid = std::string(outcome) == "accepted";
        // The valid manifest must peak below 64 MiB, and a refusal below twice its envelope plus 8
        // MiB, so a 32 MiB envelope allows 72 MiB.
        const double target = valid ? 64.0 : 2 * sizeMiB + 8;
        std::printf("  %-45s envelope %5.1f MiB  peak %6.1f MiB  (target below %.1f MiB: %s)  %s\n", name, sizeMiB,
                    peak, target, peak < target ? "met" : "MISSED", outcome);
    }
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
    using namespace tarnwick::bench;
    tarnwick::platform::reuseFreedMemory();  // as the launcher's entry point does
    if (argc == 4 && std::string_view(argv[1]) == "--peak") return peakOfOneRead(argv[2], argv[3]);
    const Results results = runBenchmarks(argc, argv);
    reportPeaks(argv[0]);
    // Compares the read-and-validate time with the signature-only time, against a target of at
    // most three times.
    printRatio("read+validate s / signature-only s", results.seconds("ManifestRead"), results.seconds("SignatureCheckOnly"), "<= 3");
    printRatio("same on fresh memory s / signature-only s", results.seconds("ManifestReadFreshMemory"),
               results.seconds("SignatureCheckOnly"), "shown for context");
}
