// Launcher archives as a hostile server may send them: unpacked beneath a scratch directory,
// which must hold everything the archive created.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/archive.hpp"
#include "platform/temporary_directory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tarnwick::platform::TemporaryDirectory sandbox("fuzz-zip");
    const std::filesystem::path target = sandbox / "unpacked";
    std::filesystem::create_directory(target);
    try {
        tarnwick::platform::unpackZip({data, size}, tarnwick::platform::Directory::open(target), {64, 1 << 20});
    } catch (const std::exception&) {
    }
    // Nothing may appear beside the target.
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.path()))
        if (entry.path() != target) std::abort();
    std::filesystem::remove_all(target);
    return 0;
}
