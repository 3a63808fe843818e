// The file layer and the installed-game check, from a warm page cache, against
// `openssl speed -evp sha256` at 16 KiB blocks on one core.
#include <fcntl.h>

#include <cstdio>

#include "bench/support/reference.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/temporary_directory.hpp"
#include "records/manifest.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/json_writer.hpp"
#include "tree/file_nodes.hpp"
#include "tree/installed_game.hpp"

namespace tarnwick::bench {
namespace {

// The bundle is one 1 GiB file plus 300 small files of 16 KiB each, 4800 KiB in all.
constexpr std::size_t largeFileBytes = 1u << 30;
constexpr int smallFiles = 300;
constexpr std::size_t smallFileBytes = 16 * 1024;

void writePattern(const std::filesystem::path& path, std::size_t bytes, std::uint32_t seed) {
    // One 8 MiB block is filled once and written repeatedly, so the content repeats every 8 MiB.
    // The last write is cut to the remainder: a 16 KiB file is one 16384-byte write, and the 1 GiB
    // file is 128 full blocks.
    std::vector<std::uint8_t> block(8u << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 13);
    // O_EXCL makes the open fail if the file already exists.
    const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    for (std::size_t written = 0; written < bytes; written += block.size())
        platform::writeAll(fd.get(), std::span(block.data(), std::min(block.size(), bytes - written)));
}

// Builds a sealed bundle once and publishes it to obtain a signed manifest, then keeps that
// manifest, the bundle root and the seal key for the checks.
struct Fixture {
    platform::TemporaryDirectory dir{"tree-bench"};
    std::filesystem::path root = dir / "Tarnwick.app";
    std::filesystem::path sealKey = dir / "codesign.pub";
    PatchManifest manifest;
    std::int64_t bundleBytes = 0;

    Fixture() {
        std::filesystem::create_directories(root / "Contents/Resources/Small");
        std::filesystem::create_directories(root / "Contents/MacOS");
        const std::string plist = R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key>)"
                                  R"(<string>com.corvelle.tarnwick</string></dict></plist>)";
        platform::atomicWrite(root / "Contents/Info.plist",
                              std::span(reinterpret_cast<const std::uint8_t*>(plist.data()), plist.size()));
        writePattern(root / "Contents/Resources/world.pak", largeFileBytes, 1);
        for (int i = 0; i < smallFiles; ++i)
            writePattern(root / "Contents/Resources/Small" / ("asset-" + std::to_string(i)), smallFileBytes,
                         static_cast<std::uint32_t>(i));
        // Directory modes are set to a fixed 0755, so they do not depend on the umask.
        for (const auto& dirPath : {root, root / "Contents", root / "Contents/Resources",
                                    root / "Contents/Resources/Small", root / "Contents/MacOS"})
            std::filesystem::permissions(dirPath, static_cast<std::filesystem::perms>(0755));
        // There are two key pairs. The seal key signs the bundle itself, and its public half is
        // kept for verifyPatch. The update key signs the published manifest, which is read back
        // here with its public half.
        const publish::SigningKey seal = publish::SigningKey::generate();
        const publish::SigningKey update = publish::SigningKey::generate();
        platform::atomicWrite(sealKey, seal.publicKey());
        publish::sealBundle(root, seal);
        publish::publishBundle({root, dir / "site", "1.0", 1, std::string(64, 'a')}, update);
        // The envelope read is capped at 64 MiB (1 << 26 bytes).
        const auto envelope = platform::readUpTo(platform::openForReading(dir / "site/manifest-v2.json").get(), 1u << 26);
        platform::atomicWrite(dir / "update.pub", update.publicKey());
        manifest = PatchManifest::read(envelope, PublicKey::load(dir / "update.pub")).manifest;
        // This is the byte count each check covers per iteration, taken from the manifest's own
        // total.
        bundleBytes = manifest.totalBytes();
        std::filesystem::remove_all(dir / "site");  // the objects are not needed, only their page cache
        // Reads every listed file once, outside any timed loop.
        verifyPatch(manifest, root, BundleForm::installed, PublicKey::load(sealKey));  // warm the cache
    }
};

// The fixture is a function-local static, so the costly setup runs once, in the first benchmark
// that asks and before its timed loop, and all three benchmarks share it.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void FileDigest(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto file = f.root / "Contents/Resources/world.pak";
    for (auto _ : state) benchmark::DoNotOptimize(fileDigest(file));
    // Bytes processed is iterations times 1 GiB, so 10 iterations count 10 GiB over the measured
    // real time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largeFileBytes));
}
BENCHMARK(FileDigest)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void InstalledCheck(benchmark::State& state) {
    const Fixture& f = fixture();
    // The seal key is loaded inside the loop, so loading it is part of each timed check.
    for (auto _ : state) verifyPatch(f.manifest, f.root, BundleForm::installed, PublicKey::load(f.sealKey));
    state.SetBytesProcessed(state.iterations() * f.bundleBytes);
}
BENCHMARK(InstalledCheck)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void PublisherCheck(benchmark::State& state) {
    const Fixture& f = fixture();
    // This does the same work as InstalledCheck but on the published form, so the two rates
    // compare the two forms directly.
    for (auto _ : state) verifyPatch(f.manifest, f.root, BundleForm::published, PublicKey::load(f.sealKey));
    state.SetBytesProcessed(state.iterations() * f.bundleBytes);
}
BENCHMARK(PublisherCheck)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
    using namespace tarnwick::bench;
    tarnwick::platform::reuseFreedMemory();  // as the launcher's entry point does
    const Results results = runBenchmarks(argc, argv);
    // openssl speed runs only after every benchmark has finished, so the two never overlap.
    const double openssl = opensslSha256BytesPerSecond();
    // Peak memory is read after every benchmark has run, so it covers the fixture and all three
    // checks.
    std::printf("\nsealed bundle: one %zu MiB file and %d files of %zu KiB, warm cache; peak memory %.0f MiB\n",
                largeFileBytes >> 20, smallFiles, smallFileBytes >> 10, peakMemoryMiB());
    // A benchmark that was filtered out or failed reads as rate 0, which prints ratio 0.
    printRatio("fileDigest B/s / openssl sha256 16KiB B/s", results.rate("FileDigest"), openssl, ">= 0.9");
    printRatio("installed check B/s / openssl B/s", results.rate("InstalledCheck"), openssl, ">= 0.85");
    printRatio("publisher check B/s / openssl B/s", results.rate("PublisherCheck"), openssl, ">= 0.85");
}
