// Launcher archives as a hostile server may send them: unpacked beneath a scratch directory,
// which must hold everything the archive created; when the unpacking succeeds, every link in
// it must lead to an entry inside and every mode must be one the unpacker gives.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/archive.hpp"
#include "platform/temporary_directory.hpp"

namespace {

bool modeAllowed(const struct stat& info) {
    const mode_t permissions = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) return permissions == 0755;
    if (S_ISREG(info.st_mode)) return permissions == 0755 || permissions == 0644;
    return S_ISLNK(info.st_mode);
}

void checkUnpacked(const std::filesystem::path& target) {
    const auto directory = tarnwick::platform::Directory::open(target);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
        const std::string relative = entry.path().lexically_relative(target).string();
        const auto info = directory.status(relative);
        if (!info || !modeAllowed(*info)) std::abort();
        if (!S_ISLNK(info->st_mode)) continue;
        try {
            (void)directory.resolveInside(relative);
        } catch (const std::system_error&) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tarnwick::platform::TemporaryDirectory sandbox("fuzz-zip");
    const std::filesystem::path target = sandbox / "unpacked";
    std::filesystem::create_directory(target);
    try {
        tarnwick::platform::unpackZip({data, size}, tarnwick::platform::Directory::open(target), {64, 1 << 20});
        checkUnpacked(target);
    } catch (const tarnwick::platform::ArchiveError&) {
    } catch (const std::system_error&) {
    }
    // Nothing may appear beside the target.
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.path()))
        if (entry.path() != target) std::abort();
    std::filesystem::remove_all(target);
    return 0;
}
