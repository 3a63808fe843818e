/*
 * Runs the three verification modes of the command line and provides the release and bundle checks
 * they use. runVerificationMode prints verify's success line with status 0, or turns any exception
 * into one line on err with status 1. verify checks the argument count for the mode named in
 * args[0] and reads the record file up to recordReadLimit. It then either reads the manifest with
 * the update key or passes the record to checkRelease or checkBundle. Each check throws on any
 * mismatch and returns nothing on success.
 */
#include "app/verification_modes.hpp"

#include <sys/stat.h>

#include <ostream>

#include "platform/files.hpp"
#include "records/envelope.hpp"
#include "records/manifest.hpp"
#include "records/patch_error.hpp"
#include "records/public_key.hpp"
#include "records/release.hpp"
#include "tree/code_seal.hpp"
#include "tree/file_nodes.hpp"
#include "tree/installed_game.hpp"

namespace tarnwick::app {

namespace {

constexpr std::string_view manifestVerified = "Verified signed Tarnwick manifest.";
constexpr std::string_view releaseVerified = "Verified signed Tarnwick release.";

// A manifest check takes the mode and one file (2); release and patch checks also take a second
// path (3).
std::size_t requiredArgumentCount(std::string_view mode) { return mode == "--verify-manifest" ? 2 : 3; }

// The archive's size from its metadata, without reading it; absent for anything but a
// regular file (a directory, a link, a FIFO has no file size).
std::optional<std::int64_t> fileSize(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a regular file has no file size here and
    // fails the check.
    if (::lstat(path.c_str(), &info) != 0) platform::throwErrno();
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

std::vector<std::uint8_t> readRecordFile(const std::filesystem::path& path) {
    const platform::UniqueFd fd = platform::openForReading(path);
    return platform::readUpTo(fd.get(), recordReadLimit);
}

std::string_view verify(const std::vector<std::string>& args) {
    // args[0] exists here because main only takes this path when the first argument named a
    // verification mode.
    if (args.size() != requiredArgumentCount(args[0]))
        throw PatchError("Supply a signed manifest and any required release artifact.");
    const std::vector<std::uint8_t> record = readRecordFile(args[1]);
    if (args[0] == "--verify-manifest") {
        (void)PatchManifest::read(record, PublicKey::load(updateKeyResource()));
        return manifestVerified;
    }
    if (args[0] == "--verify-release") {
        checkRelease(record, args[2]);
    } else {
        checkBundle(record, args[2]);
    }
    // Release and patch checks print the same release line on success.
    return releaseVerified;
}

}  // namespace

void checkRelease(std::span<const std::uint8_t> record, const std::filesystem::path& archive) {
    const LegacyRelease release = LegacyRelease::read(record, PublicKey::load(updateKeyResource()));
    const auto size = fileSize(archive);
    // The size comes from metadata and is compared first, so a wrong-sized or non-regular archive
    // fails before it is hashed.
    if (!size || *size != release.bytes) throw PatchError("The archive failed verification.");
    if (fileDigest(archive) != release.sha256) throw PatchError("The archive failed verification.");
}

void checkBundle(std::span<const std::uint8_t> manifest, const std::filesystem::path& bundle) {
    const Keys keys = Keys::load(updateKeyResource(), codesignKeyResource());
    const ReadManifest read = PatchManifest::read(manifest, keys.update);
    // The bundle path is made absolute against the current directory before verification.
    verifyPatch(read.manifest, std::filesystem::absolute(bundle), BundleForm::published, keys.seal);
}

int runVerificationMode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        out << verify(args) << '\n' << std::flush;
        return 0;
    } catch (const std::exception& failure) {
        err << failure.what() << '\n' << std::flush;
        return 1;
    }
}

}  // namespace tarnwick::app
