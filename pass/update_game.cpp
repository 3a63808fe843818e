#include "pass/update_game.hpp"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <system_error>

#include "platform/applications.hpp"
#include "platform/disk_space.hpp"
#include "platform/files.hpp"
#include "platform/uuid.hpp"
#include "records/channel.hpp"
#include "records/patch_error.hpp"
#include "selfupdate/launcher_update.hpp"
#include "tree/code_seal.hpp"
#include "tree/file_nodes.hpp"
#include "tree/installed_game.hpp"
#include "update/disk_space.hpp"
#include "update/installation_lock.hpp"
#include "update/layout.hpp"
#include "update/pruning.hpp"
#include "update/release_records.hpp"
#include "update/reuse_plan.hpp"
#include "update/staged_build.hpp"
#include "wire/update_host.hpp"

namespace tarnwick {

namespace {

constexpr const char* checkingForUpdates = "Checking for updates\u2026";
constexpr const char* checkingInstalledFiles = "Checking installed game files\u2026";
constexpr const char* installingFiles = "Installing and verifying game files\u2026";
constexpr mode_t createdRootMode = 0700;
constexpr mode_t releaseRecordMode = 0600;

// The root and any missing parents, owner-only where they are created; an existing root
// is left as it is.
void makeInstallationRoot(const std::filesystem::path& root) {
    std::filesystem::path prefix;
    for (const std::filesystem::path& component : root) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), createdRootMode) != 0 && errno != EEXIST) platform::throwErrno();
    }
}

// The installation root, resolved once: a root that is itself a link (a data folder moved
// to another disk) or lies below one is followed here, and below it nothing is. The paths
// the pass hands out (the game's, a newer launcher's) then name what it examined, not
// whatever the link names by the time they are used.
struct InstallationRoot {
    std::filesystem::path path;
    platform::Directory directory;
};

InstallationRoot openInstallationRoot(const std::filesystem::path& given) {
    makeInstallationRoot(given);
    std::filesystem::path resolved = platform::realPath(given);
    platform::Directory directory = platform::Directory::open(resolved);
    return {std::move(resolved), std::move(directory)};
}

bool installedCopyVerifies(const platform::Directory& root, const std::string& bundle, const PatchManifest& manifest,
                           const PublicKey& sealKey) {
    const auto found = node(root, bundle);
    if (!found || found->type != NodeType::directory) return false;
    try {
        verifyPatch(manifest, root.subdirectory(bundle), BundleForm::installed, sealKey);
        return true;
    } catch (const PatchError&) {  // why it failed does not matter: the copy is repaired
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

// The newest installed release as a source of chunks: none when it is the offered build
// itself, whose second manifest would only take memory for the rest of the pass.
std::optional<ReadManifest> earlierRelease(std::optional<InstalledRelease> newest, const std::string& offeredIdentity) {
    if (!newest || newest->identity == offeredIdentity || !newest->manifest) return std::nullopt;
    return ReadManifest{std::move(*newest->manifest), std::move(newest->identity)};
}

void refuseRepairWhileRunning(const std::filesystem::path& bundle) {
    if (platform::runningApplicationBundles().contains(platform::standardizedBundle(bundle)))
        throw PatchError("Quit Tarnwick and try again to repair this build.");
}

// Everything of one pass that rebuilding the offered release needs. The previous release's
// manifest is given up once the reuse plan is made: nothing later reads it, and at the
// manifest's entry cap it is tens of megabytes.
struct Offered {
    const OfferedEnvelope& fetched;
    std::optional<ReadManifest>& previous;
};

// Downloads what `plan` misses while the staged bundle is assembled in `staged`; the plan,
// with a slice for every chunk found on disk, is dropped before the staged bundle is checked.
// Returns the bytes downloaded.
std::int64_t downloadAndAssemble(const PatchManifest& manifest, ReusePlan plan,
                                 const std::shared_ptr<const platform::Directory>& cache,
                                 const platform::Directory& staged, WrittenDigests& written, net::Transfer& http,
                                 const ProgressCallback& status, const UpdateSettings& settings) {
    AssemblyBesideDownload assembly({manifest, plan, cache, staged, layout::bundleName}, written);
    const std::int64_t downloaded = assembly.download(http, settings.channel, status, settings.profile);
    status({installingFiles, 0, 0});
    const PhaseTimer assembling(settings.profile, PassPhase::assemblyCopy);
    assembly.finish();
    return downloaded;
}

// Downloads what is missing while the staged bundle is assembled, verifies it in full and
// puts it in place of the release directory in one rename. Returns the bytes downloaded.
// `cache` is the object cache the plan was made with, so that its reused objects are known
// as cache objects too.
std::int64_t buildAndSwap(const platform::Directory& root, const Offered& offered, ReusePlan plan,
                          const std::shared_ptr<const platform::Directory>& cache, net::Transfer& http,
                          const ProgressCallback& status, const UpdateSettings& settings, const Keys& keys) {
    const PatchManifest& manifest = offered.fetched.read.manifest;
    const std::string& identity = offered.fetched.read.identity;
    const platform::ScratchDirectory stage(root, std::string(layout::state) + "/" + std::string(layout::stagePrefix) +
                                                     platform::randomUuid());
    const platform::Directory staged = root.subdirectory(stage.relative());
    // Each file is read back and hashed while it is written; the staged check then reads
    // again only what it could not take from there.
    WrittenDigests written;
    const std::int64_t downloaded =
        downloadAndAssemble(manifest, std::move(plan), cache, staged, written, http, status, settings);
    std::optional<PhaseTimer> checking(std::in_place, settings.profile, PassPhase::stagedCheck);
    verifyStaged(manifest, staged.subdirectory(layout::bundleName), written, keys.seal);
    checking.reset();
    const PhaseTimer exchanging(settings.profile, PassPhase::exchange);
    offered.fetched.bytes.writeTo(staged, layout::releaseRecord, releaseRecordMode);

    const std::string release = layout::releaseDirectory(identity);
    if (!node(root, release)) {
        root.rename(stage.relative(), release);
    } else if (!root.exchange(stage.relative(), release)) {
        throw PatchError("Could not atomically replace the damaged game.");
    }
    return downloaded;
}

// Finds the offered build's chunks on disk, then lets the previous release's manifest go.
ReusePlan planReuse(const platform::Directory& root, const Offered& offered, const std::string& bundle,
                    const std::shared_ptr<const platform::Directory>& cache, Clones clones) {
    ReusePlan plan;
    {
        const auto sources =
            compatibleSources(root, offered.fetched.read.identity, offered.previous ? &*offered.previous : nullptr);
        plan = locatePieces(offered.fetched.read.manifest, bundle, sources, root, cache, clones);
    }
    offered.previous.reset();
    return plan;
}

// Rebuilds the offered release from chunks on disk and downloads, refusing first, with
// nothing written, when the disk holding the root (`folder`) lacks the room. Returns the
// bytes downloaded.
std::int64_t installOfferedRelease(const platform::Directory& root, const std::filesystem::path& folder,
                                   const Offered& offered, net::Transfer& http, const ProgressCallback& status,
                                   const UpdateSettings& settings, const Keys& keys) {
    const PatchManifest& manifest = offered.fetched.read.manifest;
    const std::string bundle = layout::releaseBundle(offered.fetched.read.identity);
    const auto cache = std::make_shared<const platform::Directory>(root.subdirectory(layout::partialObjects));
    const Clones clones = platform::clonesShareSpace(root) ? Clones::shareSpace : Clones::copyEverything;
    std::optional<PhaseTimer> planning(std::in_place, settings.profile, PassPhase::reusePlan);
    ReusePlan plan = planReuse(root, offered, bundle, cache, clones);
    planning.reset();

    const std::int64_t needed = bytesNeededToInstall(manifest, plan, clones);
    requireFreeSpace(root, folder, needed);
    try {
        return buildAndSwap(root, offered, std::move(plan), cache, http, status, settings, keys);
    } catch (const std::system_error& failure) {
        if (!platform::isOutOfSpace(failure)) throw;
        throw diskFilledUp(root, folder, needed);  // the staging directory is gone by now
    }
}

}  // namespace

UpdateSettings UpdateSettings::launcherDefaults() {
    return {publisherChannel(), net::TransferOptions::launcherDefaults(), updateKeyResource(), codesignKeyResource(),
            runningLauncherRevision(), Handover::allowed};
}

PatchResult updateGame(const std::filesystem::path& installationRoot, const ProgressCallback& status,
                       const UpdateSettings& settings) {
    std::optional<PhaseTimer> preparing(std::in_place, settings.profile, PassPhase::manifest);
    // Every check of this pass is judged by these keys; the next pass reads them again.
    const Keys keys = Keys::load(settings.updateKey, settings.sealKey);
    const auto [rootPath, root] = openInstallationRoot(installationRoot);
    privateDirectory(root, layout::state);
    // Declared in this order so that every way out shuts the transfer down first and
    // releases the lock last.
    const platform::UniqueFd lock = lockInstallation(root);
    net::Transfer http(settings.transfer);
    status({checkingForUpdates, 0, 0});
    std::vector<std::uint8_t> envelope =
        http.get(settings.channel + std::string(wire::manifestName), manifestEnvelopeLimit);
    const ReadManifest offered = PatchManifest::read(envelope, keys.update);
    const KeptEnvelope kept(root.subdirectory(layout::state), std::move(envelope));
    const PatchManifest& manifest = offered.manifest;

    privateDirectory(root, layout::releases);
    const OfferedEnvelope fetched{kept, offered};
    const std::optional<std::string> current = recordIdentity(root, layout::currentRecord, fetched, keys.update);
    std::optional<InstalledRelease> newest = newestInstalledRelease(root, fetched, keys.update);
    checkNotOlder(manifest, offered.identity, newest, root, keys.update);
    std::optional<ReadManifest> previous = earlierRelease(std::move(newest), offered.identity);
    raiseAcceptedSequence(root, manifest.sequence);

    if (auto launcher = newerLauncher(manifest.sequence, manifest.launcherRevision,
                                      {settings.launcherRevision, settings.handover}, root, rootPath, http, status,
                                      settings.channel, keys))
        return NewerLauncher{std::move(*launcher)};

    privateDirectory(root, layout::partialObjects);
    removeStaleStages(root);
    preparing.reset();
    const std::string bundle = layout::releaseBundle(offered.identity);
    status({checkingInstalledFiles, 0, 0});
    std::int64_t downloaded = 0;
    std::optional<PhaseTimer> checkingInstalled(std::in_place, settings.profile, PassPhase::installedCheck);
    const bool verified = installedCopyVerifies(root, bundle, manifest, keys.seal);
    checkingInstalled.reset();
    if (!verified) {
        refuseRepairWhileRunning(rootPath / bundle);
        downloaded = installOfferedRelease(root, rootPath, {fetched, previous}, http, status, settings, keys);
    }

    const PhaseTimer recording(settings.profile, PassPhase::exchange);
    recordRelease(root, fetched, current, keys.update);
    pruneInstallation(root, rootPath, offered.identity);
    return InstalledGame{rootPath / bundle, manifest.sequence, downloaded, manifest.totalBytes() - downloaded};
}

}  // namespace tarnwick
