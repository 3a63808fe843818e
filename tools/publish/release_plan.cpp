/*
 * Checks and publishes game builds and launcher releases into an output folder without breaking
 * what players' launchers already accept. `readLiveFolder` loads the folder's current manifest and
 * launcher record and verifies them with the update key. `releaseGame` then runs its checks in
 * order: sequence, launcher revision, launcher-record plan, bundle identifier, bundle description
 * and layout, then seal. Only after all of them does it either report a dry run or publish. While
 * publishing, `PublishSteps` callbacks refuse a bundle that changed since it was checked and write
 * the launcher archive or record before the manifest. `releaseLauncher` applies the matching
 * sequence rules for a launcher published alone.
 */
#include "tools/publish/release_plan.hpp"

#include <sstream>
#include <system_error>

#include "platform/byte_count.hpp"
#include "platform/info_plist.hpp"
#include "records/digest.hpp"
#include "records/envelope.hpp"
#include "records/patch_error.hpp"
#include "records/printable.hpp"
#include "tools/publish/json_writer.hpp"
#include "tools/publish/launcher_release.hpp"
#include "tools/publish/preview.hpp"
#include "tools/publish/tool_files.hpp"
#include "tree/code_seal.hpp"
#include "tree/file_nodes.hpp"
#include "wire/update_host.hpp"

namespace tarnwick::publish {

namespace {


// Every refusal in this file carries this prefix, so the publisher can tell a refusal apart from
// other failures.
std::runtime_error refusal(std::string_view why) {
    return std::runtime_error("refusing to publish: " + std::string(why));
}

std::string shown(const std::filesystem::path& path) { return printableName(path.string()); }

// A signed record of the folder, verified as the launchers verify it; absent when there is none.
std::optional<std::vector<std::uint8_t>> liveRecord(const platform::Directory& folder,
                                                    const std::filesystem::path& shownAs, std::string_view name,
                                                    std::int64_t limit) {
    // Only reads the bytes, up to `limit`; checking the signature is left to `readLiveFolder`. A
    // missing entry yields nothing rather than an error.
    if (!node(folder, name)) return std::nullopt;
    return readInput(openInput(folder, name, shownAs / name), static_cast<std::size_t>(limit), shownAs / name);
}

// Why a live record is refused, in the publisher's terms.
std::runtime_error unreadableLive(const std::filesystem::path& file, const std::exception& failure) {
    // A wrong key is recognised only by this exact PatchError message. Any other failure,
    // including other PatchError messages, gets the general advice below, so changing that message
    // text silently drops the --key hint.
    const PatchError* own = dynamic_cast<const PatchError*>(&failure);
    if (own != nullptr && std::string_view(own->what()) == "Tarnwick could not verify the update signature.")
        return refusal(shown(file) + " is not signed by this update key; players' launchers accept only the key "
                                     "that signed the live build: pass that key with --key");
    return refusal(shown(file) + " is not a signed record the launchers accept; remove it only if nobody is "
                                 "served from this folder yet");
}

// The digest of an archive already published, or nothing when it is missing or not a file.
std::optional<std::string> publishedArchiveDigest(const std::filesystem::path& output, const LegacyRelease& record) {
    const platform::Directory folder = openFolder(output);
    const std::string name = wire::launcherArchivePath(record.sha256);
    const auto archive = node(folder, name);
    // The archive is hashed only when it exists as a regular file of the recorded size. A
    // PatchError while reading counts as missing, so the caller refuses instead of failing; other
    // exceptions propagate.
    if (!archive || archive->type != NodeType::regular || archive->size != record.bytes) return std::nullopt;
    try {
        return fileDigest(openRegular(folder, name));
    } catch (const PatchError&) {
        return std::nullopt;
    }
}

// The launcher record of the live folder re-signed for another build: the same archive, revision and tree.
std::string carriedRecord(const LegacyRelease& record, std::int64_t sequence, const SigningKey& updateKey) {
    // Dereferences both optional fields. `planLauncherRecord` calls this only after it has
    // confirmed that the revision matches and the tree digest is present.
    JsonWriter json;
    json.beginObject()
        .field("launcherRevision", *record.launcherRevision)
        .field("launcherTreeSHA256", *record.launcherTreeSHA256)
        .field("sequence", sequence)
        .field("version", record.version)
        .field("bytes", record.bytes)
        .field("sha256", record.sha256)
        .endObject();
    (void)LegacyRelease::decode(bytesOf(json.text()));
    return updateKey.envelope(bytesOf(json.text()));
}

std::string launcherReleaseCommand(const GameRelease& release) {
    return "tarnwick-publish launcher-release --key KEY --seal-key SEAL-KEY --bundle LAUNCHER/Tarnwick.app --out " +
           shown(release.output) + " --sequence " + std::to_string(release.sequence) + " --version " +
           printableName(release.version);
}

// What becomes of the launcher record when a game build is published.
struct LauncherPlan {
    // none writes nothing. keep leaves a record that already names this sequence. carry re-signs
    // the live record for this build. publish is used when a launcher bundle is published with the
    // build.
    enum class Kind { none, keep, carry, publish } kind = Kind::none;
    std::string record;  // carry: the re-signed record
    std::string note;    // what to tell the publisher
};

// A build naming `revision` over the live folder: the record must name that revision too,
// and then follows the build; another revision is refused with the command that fixes it.
LauncherPlan planLauncherRecord(const GameRelease& release, const std::string& revision, const LiveFolder& live,
                                const SigningKey& updateKey) {
    const std::string fix = "publish the launcher of revision " + revision + " first with\n  " +
                            launcherReleaseCommand(release) +
                            "\nor publish both at once: add --launcher-bundle LAUNCHER/Tarnwick.app --seal-key SEAL-KEY "
                            "to this command";
    // With no live record there is nothing to carry. Refusal happens only when a live build names
    // a different revision; the first build, or one keeping the same revision, gets none.
    if (!live.launcher) {
        if (live.build && live.build->launcherRevision != revision)
            throw refusal("the live build names launcher revision " + live.build->launcherRevision +
                          " and this build names " + revision + ", but " + shown(release.output / wire::launcherRecordName) +
                          " is missing, so players could not fetch the new launcher; " + fix);
        return {};
    }
    const LegacyRelease& record = *live.launcher;
    // A record with no revision compares unequal here and is shown as "(none)".
    if (record.launcherRevision != std::optional<std::string>(revision))
        throw refusal(shown(release.output / wire::launcherRecordName) + " names launcher revision " +
                      printableName(record.launcherRevision.value_or("(none)")) + " and this build names " +
                      revision + "; players would be stuck between the two; " + fix);
    // The record already names this sequence, typically because `releaseLauncher` published it
    // ahead for the next build, so it is left as it is.
    if (record.sequence == release.sequence) return {LauncherPlan::Kind::keep, {}, {}};
    if (!record.launcherTreeSHA256 || !isDigest(*record.launcherTreeSHA256))
        throw refusal(shown(release.output / wire::launcherRecordName) +
                      " names no launcher tree digest, so no launcher accepts it; " + fix);
    // A missing or unreadable archive gives nullopt, which never equals the recorded digest, so it
    // is refused like a mismatching one.
    if (publishedArchiveDigest(release.output, record) != std::optional<std::string>(record.sha256))
        throw refusal(shown(release.output / wire::launcherRecordName) + " names " + wire::launcherArchivePath(record.sha256) + ", which is missing or not that archive; " + fix);
    return {LauncherPlan::Kind::carry, carriedRecord(record, release.sequence, updateKey),
            "Launcher record carried forward to build " + std::to_string(release.sequence) + " (revision " +
                revision + ", the same archive " + wire::launcherArchivePath(record.sha256) + ", nothing uploaded again)\n"};
}

// What to do about a broken layout rule, in the publisher's terms.
std::string_view layoutAdvice(std::string_view rule) {
    // Maps the rule names reported by `layoutViolation` to advice. Any rule not listed gets the
    // general advice at the end.
    if (rule == "entry path")
        return "rename it: at most 1,024 bytes and 48 parts, no empty, \".\" or \"..\" part, no \\, : or control "
               "characters, no other entry that differs only in letter case or Unicode form; then seal again";
    if (rule == "link target") return "make the link relative and keep it inside the bundle, then seal again";
    if (rule == "version") return "give a --version of 1 to 100 bytes";
    if (rule == "no Contents/Info.plist") return "a game bundle needs Contents/Info.plist";
    if (rule == "entry count" || rule == "total size" || rule == "chunk count" || rule == "file size")
        return "the launchers accept at most 32,768 entries, 12,000,000,000 bytes and 65,536 chunks: make the "
               "bundle smaller";
    return "the launchers would refuse this build (see docs/PUBLISHING.md, what a game bundle needs)";
}

void checkSequence(std::int64_t sequence, const LiveFolder& live, const std::filesystem::path& output) {
    if (sequence < 1) throw refusal("--sequence must be 1 or more");
    // Example: with live build 7, --sequence 7 or below is refused with the advice to use 8. With
    // no live build, any sequence from 1 up passes.
    if (live.build && sequence <= live.build->sequence)
        throw refusal("--sequence " + std::to_string(sequence) + " is not above the live build " +
                      std::to_string(live.build->sequence) + " in " + shown(output) +
                      "; players' launchers refuse an older or conflicting build. Publish it as --sequence " +
                      std::to_string(live.build->sequence + 1) + " or higher");
}

void checkIdentifier(const std::filesystem::path& bundlePath, const std::string& expected) {
    const auto identifier = platform::bundleString(openFolder(bundlePath), "CFBundleIdentifier");
    // An exact string comparison; a missing identifier never matches and is reported as "nothing".
    if (identifier == std::optional<std::string>(expected)) return;
    throw refusal(shown(bundlePath / "Contents/Info.plist") + " names CFBundleIdentifier " +
                  (identifier ? "\"" + printableName(*identifier) + "\"" : std::string("nothing")) +
                  ", not the game's \"" + printableName(expected) +
                  "\"; players would download all of it and refuse it. Set the game's identifier in the Info.plist "
                  "(or pass --bundle-identifier if the launchers were built for another one), seal again and publish");
}

// The seal, judged as the launchers judge it, over the very file digests just read.
void checkSeal(const std::filesystem::path& bundlePath, const PatchManifest& described,
               const std::array<std::uint8_t, 32>& sealPublic) {
    const platform::Directory bundle = openFolder(bundlePath);
    const std::string again = "; seal it with\n  tarnwick-publish seal --key SEAL-KEY --bundle " + shown(bundlePath) +
                              "\nafter its last change, then publish";
    // A missing seal file is checked first so it gets its own message. The seal is then verified
    // against the file digests just described, which ties it to the content that will be
    // published.
    if (!node(bundle, sealFile)) throw refusal(shown(bundlePath) + " has no seal" + again);
    if (!codeSignatureValid(bundle, described.files, PublicKey::of(sealPublic)))
        throw refusal("the seal of " + shown(bundlePath) +
                      " does not verify with the seal key's public half: the bundle changed after it was sealed, or "
                      "it was sealed with another key" + again);
}

std::string checkedRevision(const GameRelease& release, const ReleaseKeys& keys) {
    // With a launcher bundle, the revision comes from checking that bundle against the update key
    // and seal key. Otherwise --launcher-revision is required; a missing one becomes "" and fails
    // the digest check.
    if (release.launcherBundle)
        return checkLauncherBundle(*release.launcherBundle,
                                   {release.bundleIdentifier, keys.update.publicKey(), keys.sealPublic});
    const std::string revision = release.launcherRevision.value_or("");
    if (!isDigest(revision))
        throw refusal("--launcher-revision must be 64 lower-case hex digits: the TarnwickLauncherRevision of the "
                      "launcher players run (tarnwick-publish revision --bundle LAUNCHER/Tarnwick.app prints it)");
    return revision;
}

std::string dryRunReport(const GameRelease& release, const LiveFolder& live, const PatchManifest& described,
                         const LauncherPlan& plan, const ReleaseKeys& keys) {
    std::ostringstream text;
    text << "Checked " << shown(release.bundle) << " as build " << release.sequence << " (version "
         << printableName(release.version) << "): sealed, identifier " << printableName(release.bundleIdentifier)
         << ", " << described.files.size() << " files, launcher revision " << described.launcherRevision << "\n";
    if (live.build)
        text << "Players on build " << live.build->sequence << " fetch:\n";
    else
        text << "Nothing is published in " << shown(release.output) << " yet; every player fetches:\n";
    // With no live build the old manifest is empty, so the update figures equal the fresh-install
    // figures.
    text << costTable(updateCost(live.build.value_or(PatchManifest{}), described));
    // The archive size is shown only when a seal key is present to build the archive.
    if (release.launcherBundle && keys.seal != nullptr)
        text << "Launcher revision " << described.launcherRevision << ": an archive of "
             << launcherArchiveBytes(*release.launcherBundle, *keys.seal) << " bytes and its record for build "
             << release.sequence << "\n";
    if (plan.kind == LauncherPlan::Kind::carry)
        text << "Launcher record: would be carried forward to build " << release.sequence << " (the same archive)\n";
    text << "Nothing was written (--dry-run).\n";
    return text.str();
}

}  // namespace

LiveFolder readLiveFolder(const std::filesystem::path& output, const SigningKey& updateKey) {
    LiveFolder live;
    if (!node(output)) return live;
    const platform::Directory folder = openFolder(output);
    const PublicKey key = updateKey.verifyingKey();
    // The manifest is read before the launcher record. Any failure while decoding or verifying is
    // rewritten by `unreadableLive`, but read errors raised by `liveRecord` propagate unchanged.
    if (const auto bytes = liveRecord(folder, output, wire::manifestName, manifestEnvelopeLimit)) {
        try {
            live.build = PatchManifest::read(*bytes, key).manifest;
        } catch (const std::exception& failure) {
            throw unreadableLive(output / wire::manifestName, failure);
        }
    }
    if (const auto bytes = liveRecord(folder, output, wire::launcherRecordName, releaseEnvelopeLimit)) {
        try {
            live.launcher = LegacyRelease::read(*bytes, key);
        } catch (const std::exception& failure) {
            throw unreadableLive(output / wire::launcherRecordName, failure);
        }
    }
    return live;
}

std::string releaseGame(const GameRelease& release, const ReleaseKeys& keys, ProgressDisplay display) {
    const std::string name = release.bundle.filename().string();
    // Every check up to the dry-run return happens before anything is written, so a refusal leaves
    // the output folder untouched.
    const LiveFolder live = readLiveFolder(release.output, keys.update);
    checkSequence(release.sequence, live, release.output);
    const std::string revision = checkedRevision(release, keys);
    const LauncherPlan plan = release.launcherBundle ? LauncherPlan{LauncherPlan::Kind::publish, {}, {}}
                                                     : planLauncherRecord(release, revision, live, keys.update);
    checkIdentifier(release.bundle, release.bundleIdentifier);

    PatchManifest described = describeBundle(release.bundle, progressLine(display, "Checking " + name));
    // Revision, version and sequence are set before the layout check, because "version" is one of
    // the rules it enforces.
    described.launcherRevision = revision;
    described.version = release.version;
    described.sequence = release.sequence;
    if (const auto violation = described.layoutViolation())
        throw refusal(shown(violation->path.empty() ? release.bundle : std::filesystem::path(violation->path)) +
                      ": breaks the launcher's layout rule (" + violation->rule + "); " +
                      std::string(layoutAdvice(violation->rule)));
    checkSeal(release.bundle, described, keys.sealPublic);
    // The dry run returns before the launcher is prepared, so it writes nothing.
    if (release.writing == Writing::dryRun) return dryRunReport(release, live, described, plan, keys);

    std::optional<PreparedLauncher> launcher;
    // Preparing a launcher requires `keys.seal`; it is dereferenced here without a check.
    if (plan.kind == LauncherPlan::Kind::publish)
        launcher = prepareLauncherRelease({*release.launcherBundle, release.output, release.version, release.sequence},
                                          keys.update, *keys.seal);
    // The payload is captured once the checks have passed. `beforeStoring` compares every later
    // cut of the bundle against it, so content that changed after the seal check is refused before
    // it is stored.
    const std::string checkedPayload = manifestPayload(described);
    PublishSteps steps;
    steps.progress = progressLine(display, "Publishing " + name);
    // These lambdas capture locals by reference, which is valid only because `publishBundle` runs
    // them before this function returns.
    steps.beforeStoring = [&](const PatchManifest& cut) {
        if (manifestPayload(cut) != checkedPayload)
            throw refusal(shown(release.bundle) + " changed while it was being published; nothing was published. "
                                                  "Seal it again after its last change, then publish");
    };
    // Writes the new or carried launcher record before `publishBundle` writes the manifest, so the
    // manifest never appears ahead of the launcher record it names.
    steps.beforeManifest = [&] {
        const platform::Directory output = openFolder(release.output);
        if (launcher) writeLauncherRelease(output, release.output, *launcher);
        if (plan.kind == LauncherPlan::Kind::carry) writeLauncherRecord(output, release.output, plan.record);
    };
    const PublishSummary summary =
        publishBundle({release.bundle, release.output, release.version, release.sequence, revision}, keys.update, steps);

    std::ostringstream text;
    text << "Published " << summary.files << " files (" << summary.bytes << " bytes in " << summary.chunks
         << " chunks, " << summary.objectsWritten << " new objects), " << summary.directories << " directories and "
         << summary.links << " links\n"
         << "Manifest identity " << summary.identity << "\n";
    if (launcher)
        text << "Published launcher revision " << launcher->summary.revision << " with build " << release.sequence
             << ": " << launcher->summary.archiveBytes << " bytes, "
             << wire::launcherArchivePath(launcher->summary.archiveDigest) << "\n";
    // Empty except for a carried record.
    text << plan.note;
    return text.str();
}

std::string releaseLauncher(const LauncherRelease& release, const ReleaseKeys& keys) {
    const LiveFolder live = readLiveFolder(release.output, keys.update);
    // The bundle is checked before the sequence, so a bad bundle is refused first.
    const std::string revision =
        checkLauncherBundle(release.bundle, {release.bundleIdentifier, keys.update.publicKey(), keys.sealPublic});
    if (release.sequence < 1) throw refusal("--sequence must be 1 or more");
    if (live.build) {
        const std::int64_t liveSequence = live.build->sequence;
        const std::string both = "publish the build that needs this launcher together with it:\n  tarnwick-publish "
                                 "publish ... --sequence " + std::to_string(liveSequence + 1) +
                                 " --launcher-bundle " + shown(release.bundle) + " --seal-key SEAL-KEY";
        // Sequence rules: below the live build is refused. Equal to the live build is allowed only
        // with the live build's own revision. Above it is allowed and names the next build; with
        // no live build, any sequence of 1 or more passes.
        if (release.sequence < liveSequence)
            throw refusal("--sequence " + std::to_string(release.sequence) + " is below the live build " +
                          std::to_string(liveSequence) +
                          "; a launcher record names the build that needs it (the live one, or the next). Or " + both);
        if (release.sequence == liveSequence && live.build->launcherRevision != revision)
            throw refusal("the live build " + std::to_string(liveSequence) + " names launcher revision " +
                          live.build->launcherRevision + ", this launcher is revision " + revision +
                          "; a record for the live build naming another revision would leave players stuck. Give "
                          "the next build's --sequence " + std::to_string(liveSequence + 1) + " and publish that "
                          "build next, or " + both);
    }
    if (release.writing == Writing::dryRun) {
        std::ostringstream text;
        text << "Checked launcher revision " << revision << " for build " << release.sequence
             << ": players fetch an archive of " << launcherArchiveBytes(release.bundle, *keys.seal) << " bytes\n"
             << "Nothing was written (--dry-run).\n";
        return text.str();
    }
    const PreparedLauncher prepared = prepareLauncherRelease(
        {release.bundle, release.output, release.version, release.sequence}, keys.update, *keys.seal);
    writeLauncherRelease(outputFolder(release.output), release.output, prepared);
    std::ostringstream text;
    text << "Published launcher revision " << prepared.summary.revision << " (tree " << prepared.summary.treeDigest
         << "): " << prepared.summary.archiveBytes << " bytes, "
         << wire::launcherArchivePath(prepared.summary.archiveDigest) << "\n";
    // The record names a build that is not live yet, so the publisher is told to publish that
    // build next.
    if (!live.build || release.sequence > live.build->sequence)
        text << "Publish game build " << release.sequence << " naming launcher revision " << revision
             << " next; until then players who need this launcher are asked to try again\n";
    return text.str();
}

}  // namespace tarnwick::publish
