/*
 * Decides whether the running launcher must hand over to another launcher and, if so, yields a
 * verified copy of that launcher in the v2/engines cache. newerLauncher reads the signed launcher
 * release and checks it against the game build. It then reuses a cached tree that still verifies,
 * or downloads, checks, stages, unpacks, verifies and moves a new one into place. An environment
 * marker, set by runNewerLauncher and taken by takeHandoverMarker, stops a launcher started by a
 * handover from handing over again.
 */
#include "selfupdate/launcher_update.hpp"

#include <fcntl.h>

#include "platform/applications.hpp"
#include "platform/archive.hpp"
#include "platform/bundle.hpp"
#include "platform/files.hpp"
#include "platform/info_plist.hpp"
#include "platform/process.hpp"
#include "platform/uuid.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "records/release.hpp"
#include "tree/file_nodes.hpp"
#include "wire/update_host.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view engines = "v2/engines";
constexpr std::string_view launcherExecutable = "Contents/MacOS/TarnwickLauncher";
constexpr std::int64_t launcherRecordLimit = 16'384;
// More than a launcher tree may hold, so that the tree's own limits decide, with room for
// the resource-fork entries that are skipped.
constexpr platform::UnpackLimits unpackLimits{4 * RelayLimits::maxEntries, RelayLimits::maxTotalBytes + 1};
constexpr const char* releasesChanging = "The launcher and game releases are changing. Please try again.";
constexpr const char* notUnpacked = "The launcher update could not be unpacked.";

// The signed launcher release must describe exactly the launcher the game build names.
void checkAgreement(const LegacyRelease& release, std::int64_t sequence, const std::string& revision) {
    // Every condition must hold: the sequence and revision match the build's, the size is within
    // 1..launcherArchiveLimit, and the tree digest is present digest text, which lets
    // newerLauncher dereference it.
    const bool agrees = release.sequence == sequence && release.launcherRevision == revision && release.bytes >= 1 &&
                        release.bytes <= wire::launcherArchiveLimit && release.launcherTreeSHA256 &&
                        isDigest(*release.launcherTreeSHA256);
    if (!agrees) throw PatchError(releasesChanging);
}

bool cachedCopyVerifies(const platform::Directory& root, const std::string& treeDirectory, const std::string& revision,
                        const std::string& treeHash, const Keys& keys) {
    const auto found = node(root, treeDirectory);
    // No entry, or an entry that is not a directory, counts as no cached copy.
    if (!found || found->type != NodeType::directory) return false;
    try {
        // Any verification failure, whether from the records' checks or the platform, makes the
        // copy count as absent.
        verifyRelay(root.subdirectory(treeDirectory + "/" + std::string(wire::bundleName)), revision, treeHash, keys);
        return true;
    } catch (const PatchError&) {  // a damaged copy is replaced below
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

void writeArchive(const platform::Directory& stage, std::span<const std::uint8_t> body) {
    // O_EXCL fails if launcher.zip already exists and O_NOFOLLOW refuses a link in its place, so
    // only a file created here receives the body.
    const platform::UniqueFd out = stage.openFile("launcher.zip", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!out) platform::throwErrno();
    platform::writeAll(out.get(), body);
}

void unpack(std::span<const std::uint8_t> archive, const platform::Directory& stage) {
    privateDirectory(stage, "unpacked");
    const platform::Directory unpacked = stage.subdirectory("unpacked");
    try {
        platform::unpackZip(archive, unpacked, unpackLimits);
    } catch (const platform::ArchiveError&) {
        throw PatchError(notUnpacked);
    } catch (const std::system_error&) {  // an entry that could not be created where it belongs
        throw PatchError(notUnpacked);
    }
    // The unpacked directory must hold exactly one entry, named as the bundle. Extra top-level
    // entries are refused.
    if (unpacked.names() != std::vector<std::string>{std::string(wire::bundleName)}) throw PatchError(notUnpacked);
}

}  // namespace

Handover takeHandoverMarker() {
    // Presence of the variable alone forbids a handover; its value is not looked at.
    return platform::takeEnvironmentVariable(handedOverVariable) ? Handover::forbidden : Handover::allowed;
}

std::optional<std::string> runningLauncherRevision() {
    const auto bundle = platform::runningBundle();
    if (!bundle) return std::nullopt;
    try {
        // A bundle whose Info.plist cannot be read yields no revision rather than a failure.
        return platform::bundleString(platform::Directory::open(*bundle), "TarnwickLauncherRevision");
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> newerLauncher(std::int64_t sequence, const std::string& revision,
                                                   const RunningLauncher& running,
                                                   const platform::Directory& root,
                                                   const std::filesystem::path& rootPath, net::Transfer& http,
                                                   const ProgressCallback& status, const std::string& channel,
                                                   const Keys& keys) {
    // An absent running revision never equals the build's, so a launcher outside a bundle always
    // goes on to fetch the named one.
    if (running.revision == revision) return std::nullopt;
    // This is reached only when a handover is needed: a launcher started by a handover refuses to
    // hand over again.
    if (running.handover == Handover::forbidden) throw PatchError(releasesChanging);
    status({"Checking the launcher update\u2026", 0, 0});
    // The record is read up to 16,384 bytes and must be signed under the update key.
    const LegacyRelease release = LegacyRelease::read(http.get(channel + std::string(wire::launcherRecordName), launcherRecordLimit),
                                                      keys.update);
    checkAgreement(release, sequence, revision);
    const std::string& treeHash = *release.launcherTreeSHA256;

    privateDirectory(root, engines);
    // The cache entry is named by the tree digest taken from the signed record.
    const std::string treeDirectory = std::string(engines) + "/" + treeHash;
    const std::filesystem::path installed = rootPath / treeDirectory / wire::bundleName;
    if (cachedCopyVerifies(root, treeDirectory, revision, treeHash, keys)) return installed;

    status({"Updating the launcher\u2026", 0, release.bytes});
    // The download limit is the record's own size, and the archive's path is derived from its
    // SHA-256.
    const std::vector<std::uint8_t> body = http.get(channel + wire::launcherArchivePath(release.sha256), release.bytes);
    // Both the size and the digest must match the signed record before anything is written.
    if (static_cast<std::int64_t>(body.size()) != release.bytes || patchDigest(body) != release.sha256)
        throw PatchError("The downloaded launcher failed its size or integrity check.");

    // A random UUID gives this pass its own stage below v2/engines.
    const platform::ScratchDirectory stage(root, std::string(engines) + "/.stage-" + platform::randomUuid());
    const platform::Directory staged = root.subdirectory(stage.relative());
    writeArchive(staged, body);
    unpack(body, staged);
    const std::string unpacked = stage.relative() + "/unpacked";
    // The staged bundle passes the same verification as a cached copy before it enters the cache.
    verifyRelay(root.subdirectory(unpacked + "/" + std::string(wire::bundleName)), revision, treeHash, keys);

    // An entry existing here did not verify above. exchange puts the staged tree in its place, and
    // a false result ends the pass.
    if (!node(root, treeDirectory)) {
        root.rename(unpacked, treeDirectory);
    } else if (!root.exchange(unpacked, treeDirectory)) {
        throw PatchError("Could not replace the damaged launcher. Please try again.");
    }
    return installed;
}

int runNewerLauncher(const std::filesystem::path& app, const std::vector<std::string>& arguments, bool cli) {
    const std::string marker = std::string(handedOverVariable) + "=1";
    if (cli) return platform::runToCompletion(app / launcherExecutable, arguments, {marker.c_str()});
    platform::openApplication(app, arguments, {marker.c_str()});
    return 0;
}

}  // namespace tarnwick
