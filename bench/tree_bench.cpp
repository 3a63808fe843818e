// fileDigest throughput from a warm page cache against `openssl speed -evp sha256`.
#include <fcntl.h>

#include <cstdio>

#include "bench/support/reference.hpp"
#include "platform/files.hpp"
#include "platform/temporary_directory.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick::bench {
namespace {

constexpr std::size_t fileBytes = 512u << 20;

struct Fixture {
    platform::TemporaryDirectory dir{"tree-bench"};
    std::filesystem::path file = dir / "pack.bin";
    Fixture() {
        std::vector<std::uint8_t> block(8u << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        const platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        for (std::size_t written = 0; written < fileBytes; written += block.size()) platform::writeAll(fd.get(), block);
        (void)fileDigest(file);  // warm the page cache
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void FileDigest(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(fileDigest(f.file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
}
BENCHMARK(FileDigest)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
    using namespace tarnwick::bench;
    const Results results = runBenchmarks(argc, argv);
    const double openssl = opensslSha256BytesPerSecond();
    std::printf("\nfileDigest of a %zu MiB file, warm cache; peak memory %.0f MiB\n", fileBytes >> 20, peakMemoryMiB());
    printRatio("fileDigest B/s / openssl sha256 16KiB B/s", results.bytesPerSecond.at("FileDigest"), openssl, ">= 0.9");
}
