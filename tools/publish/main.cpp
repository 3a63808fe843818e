// tarnwick-publish: the publisher's side of the launcher's signed records.
#include <sys/stat.h>

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "records/digest.hpp"
#include "records/envelope.hpp"
#include "records/printable.hpp"
#include "records/release.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/json_writer.hpp"
#include "tools/publish/launcher_release.hpp"
#include "tools/publish/options.hpp"
#include "tools/publish/preview.hpp"
#include "tools/publish/progress.hpp"
#include "tools/publish/release_plan.hpp"
#include "tools/publish/signing_key.hpp"
#include "tools/publish/tool_files.hpp"
#include "tree/file_nodes.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::publish;

// The usage text printed by help and by an empty command line; helpWithDefaults replaces its one
// @ID@ placeholder with the game's bundle identifier. Being a raw string, the \xNN in its last
// paragraph prints as those four characters, not as an escape.
constexpr std::string_view helpText = R"(Usage: tarnwick-publish COMMAND [--option value ...]

Commands:
  keygen   --private FILE --public FILE
           Generate an Ed25519 key pair. The private key is written as PKCS#8 PEM to a new
           file with mode 0600 (an existing file is never replaced); the public key as the
           32 raw bytes that the launcher reads (update.pub, codesign.pub).
  publish  --key PRIVATE --bundle Tarnwick.app --out DIR --version TEXT --sequence N
           --seal-public SEAL-PUBLIC (--launcher-revision HEX64 |
           --launcher-bundle LAUNCHER/Tarnwick.app --seal-key SEAL-PRIVATE)
           [--bundle-identifier ID] [--dry-run]
           Cut every file of the bundle into content-defined chunks, store the chunk objects
           as DIR/objects/<2 hex>/<digest>.bin and write the signed DIR/manifest-v2.json.
           Before anything is written, whatever the launchers would refuse is refused, with
           what to do next: a missing or invalid seal (checked with SEAL-PUBLIC, or with the
           public half of --seal-key), a CFBundleIdentifier other than the game's (default
           @ID@), a --sequence not above the live build in DIR, a
           manifest in DIR signed with another key, a launcher revision other than the one
           DIR's launcher record names, the launcher's layout rules and limits (entries,
           total size, chunks, paths). The bundle is listed once and read beneath its folder
           without following links; a file that changes while it is published refuses it.
           When DIR's launcher record names the same revision for an earlier build, it is
           re-signed for this one (the same archive). --launcher-bundle publishes that
           launcher with the build in one command (as launcher-release would) and takes its
           revision. --dry-run checks everything, shows what players will fetch and writes
           nothing. Writes objects, then the launcher archive and record, then the manifest.
  release  --key PRIVATE --archive FILE --out FILE --sequence N --version TEXT
           [--launcher-revision HEX64] [--launcher-tree-sha256 HEX64]
           Sign a release record for the archive (its size and SHA-256 come from the file).
  seal     --key SEAL-PRIVATE --bundle Tarnwick.app
           Write Contents/_CodeSignature/CodeSeal: the bundle's tree digest (every entry but
           the seal directory), signed with the seal key. Seal before publishing, so the
           manifest lists the seal file and its directory.
  sign     --key PRIVATE --payload FILE --out FILE
           Wrap the payload bytes, unchanged, in a signed envelope.
  launcher-release --key PRIVATE --seal-key SEAL-PRIVATE --bundle Tarnwick.app --out DIR
           --sequence N --version TEXT [--bundle-identifier ID] [--dry-run]
           Seal a built launcher bundle, zip it under one top-level Tarnwick.app and publish
           DIR/releases/<sha256>.zip, then the signed DIR/manifest.json naming the launcher
           revision (from the bundle's Info.plist), its tree digest, the archive's size and
           SHA-256 and the game build's sequence N: the live build in DIR (with the live
           build's revision) or the build you publish next. Refused before anything is
           written: links, more than 256 entries, files over 128 MiB, long or unusual paths,
           an archive over 16 MiB, another identifier or executable, an update.pub or
           codesign.pub that is not the public half of the keys given, a sequence below the
           live build. --dry-run checks and shows the archive's size, writing nothing.
  revision --bundle LAUNCHER/Tarnwick.app
           Print the launcher's revision (TarnwickLauncherRevision of its Info.plist).
  preview  --from OLD --to NEW [--json]
           Before publishing NEW: the bytes and objects a user on OLD fetches to reach it
           under the chunk rule, what a fresh install fetches, and the changed files that
           cost the most, as a table or as JSON. Each is a published folder (holding
           manifest-v2.json; its layout is checked, its signature is not) or a bundle
           (Tarnwick.app, cut into chunks as publishing would, nothing written).
  help     Show this text.
  --version  Show the tool's version.

Every file a command is given (keys, payloads, archives, manifests) must be a regular file;
links, FIFOs and devices are refused. Names are printed with control and invisible
characters escaped as \xNN. Long work shows its progress on standard error when that is a
terminal, and nothing else is printed when it is not.
)";

// Only the first @ID@ is replaced, which is enough because helpText holds exactly one; 4 is the
// placeholder's length.
std::string helpWithDefaults() {
    std::string text(helpText);
    const auto at = text.find("@ID@");
    text.replace(at, 4, settings::gameBundleIdentifier);
    return text;
}

// A payload to sign is at most what the launcher reads as one signed envelope.
std::vector<std::uint8_t> readPayload(const std::string& path) {
    // The file is opened through openInput, and manifestEnvelopeLimit is passed to readInput as
    // the size bound, together with the path it can name.
    return readInput(openInput(path), static_cast<std::size_t>(manifestEnvelopeLimit), path);
}

// fstat works on the open descriptor, so the size is the size of the file already opened, the same
// one fileDigest later reads, rather than whatever the path names now. A failure is thrown as a
// refusal naming the path.
std::int64_t sizeOf(const FileHandle& file, const std::string& path) {
    struct stat info {};
    if (::fstat(file.descriptor(), &info) != 0) throw refusalNaming(path, "could not be examined");
    return info.st_size;
}

// Both paths are read by require before save runs, so a missing one is a UsageError and nothing is
// written; the later require calls for the message cannot fail.
int keygen(const Options& options) {
    const SigningKey key = SigningKey::generate();
    key.save(options.require("private"), options.require("public"));
    std::cout << "Wrote private key " << printableName(options.require("private")) << " (mode 0600) and public key "
              << printableName(options.require("public")) << "\n";
    return 0;
}

// Only the presence of --dry-run matters; both publish and launcher-release accept it as a flag.
Writing writingOf(const Options& options) { return options.flag("dry-run") ? Writing::dryRun : Writing::publish; }

// Falls back to settings::gameBundleIdentifier, the same value that the help text shows as the
// default.
std::string bundleIdentifierOf(const Options& options) {
    return options.optional("bundle-identifier").value_or(std::string(settings::gameBundleIdentifier));
}

// The seal key's public half: given as keygen wrote it, or taken from the seal key itself.
std::array<std::uint8_t, 32> sealPublicOf(const Options& options, const std::optional<SigningKey>& sealKey) {
    // When --seal-public is given it wins, but if --seal-key is also given the two must be a pair;
    // otherwise the bundle would be checked with one key and sealed with another.
    if (const auto file = options.optional("seal-public")) {
        const auto given = loadPublicKey(*file);
        // A launcher sealed with one key and games checked with another would refuse every game.
        if (sealKey && sealKey->publicKey() != given)
            throw refusalNaming(*file, "is not the public half of --seal-key; pass the pair that keygen wrote together");
        return given;
    }
    // Without --seal-public, the seal key's own public half is used, so --seal-key alone is
    // enough; with neither, publishing has nothing to check the game's seal against.
    if (sealKey) return sealKey->publicKey();
    throw UsageError("--seal-public is required: the seal key's public half (codesign.pub from keygen), which "
                     "checks the game's seal as the launchers will");
}

// The key is loaded only when --seal-key is given. An absent key is not an error here; publish
// decides whether it needs one.
std::optional<SigningKey> sealKeyOf(const Options& options) {
    if (const auto file = options.optional("seal-key")) return SigningKey::load(*file);
    return std::nullopt;
}

// Loads the signing key first, then validates the launcher choice and the seal keys, and then
// hands everything to releaseGame, which does the checking and writing and returns the text
// printed.
int publish(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    const auto launcherBundle = options.optional("launcher-bundle");
    const auto launcherRevision = options.optional("launcher-revision");
    // Equal has_value results mean both or neither were given; both cases are refused, so exactly
    // one launcher source reaches releaseGame.
    if (launcherBundle.has_value() == launcherRevision.has_value())
        throw UsageError("give either --launcher-revision (the launcher players run) or --launcher-bundle (a launcher "
                         "published with this build)");
    const std::optional<SigningKey> sealKey = sealKeyOf(options);
    // A launcher bundle published with the build must be sealed, so it needs the private seal key,
    // not just its public half.
    if (launcherBundle && !sealKey) throw UsageError("--launcher-bundle needs --seal-key to seal the launcher");
    // ReleaseKeys borrows the seal key through a pointer into the local optional, so keys must not
    // outlive this function; a null pointer means no seal key was given.
    const ReleaseKeys keys{key, sealPublicOf(options, sealKey), sealKey ? &*sealKey : nullptr};
    // launcherRevision and the optional bundle path are passed as they are, and exactly one of
    // them holds a value after the check above.
    const GameRelease release{options.require("bundle"),  options.require("out"),     options.require("version"),
                              options.integer("sequence"), bundleIdentifierOf(options), launcherRevision,
                              launcherBundle ? std::optional<std::filesystem::path>(*launcherBundle) : std::nullopt,
                              writingOf(options)};
    // Progress goes to standard error, so standard output carries only releaseGame's report.
    std::cout << releaseGame(release, keys, progressOnStandardError());
    return 0;
}

// Signs a release record whose size and SHA-256 both come from one open handle of the archive,
// then writes the signed envelope to --out.
int release(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    const std::string archive = options.require("archive");
    const FileHandle archiveFile = openInput(archive);
    const std::int64_t archiveBytes = sizeOf(archiveFile, archive);
    JsonWriter json;
    json.beginObject();
    // The launcher fields are written only when given, and they come before the fields every
    // record carries.
    if (auto revision = options.optional("launcher-revision")) json.field("launcherRevision", *revision);
    if (auto tree = options.optional("launcher-tree-sha256")) json.field("launcherTreeSHA256", *tree);
    json.field("sequence", options.integer("sequence"))
        .field("version", options.require("version"))
        .field("bytes", archiveBytes)
        .field("sha256", fileDigest(archiveFile))
        .endObject();
    (void)LegacyRelease::decode(bytesOf(json.text()));  // the launcher's own record rules
    // The envelope wraps the same JSON text that was just decoded.
    writeOutput(options.require("out"), bytesOf(key.envelope(bytesOf(json.text()))));
    std::cout << "Signed release record " << printableName(options.require("out")) << " for " << archiveBytes
              << " bytes\n";
    return 0;
}

// sealBundle writes the seal into the bundle and returns the tree digest it signed, which is
// echoed for the publisher.
int seal(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    const std::string digest = sealBundle(options.require("bundle"), key);
    std::cout << "Sealed " << printableName(options.require("bundle")) << " (tree digest " << digest << ")\n";
    return 0;
}

// The payload bytes go into the envelope unchanged; unlike the other commands, success prints
// nothing.
int sign(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    const std::vector<std::uint8_t> payload = readPayload(options.require("payload"));
    writeOutput(options.require("out"), bytesOf(key.envelope(payload)));
    return 0;
}

// Here the seal key is mandatory, and its public half is always derived from it, which is why this
// command has no --seal-public option.
int launcherRelease(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    // The key is held in an optional only so that ReleaseKeys can point at it the same way publish
    // does; the pointer borrows this local.
    const std::optional<SigningKey> sealKey = SigningKey::load(options.require("seal-key"));
    const ReleaseKeys keys{key, sealKey->publicKey(), &*sealKey};
    std::cout << releaseLauncher({options.require("bundle"), options.require("out"), options.require("version"),
                                  options.integer("sequence"), bundleIdentifierOf(options), writingOf(options)},
                                 keys);
    return 0;
}

// launcherRevisionOf refuses a bundle whose Info.plist names no revision, so only an actual
// revision is printed.
int revision(const Options& options) {
    std::cout << launcherRevisionOf(options.require("bundle")) << "\n";
    return 0;
}

// Each side may be a published folder or a bundle; manifestOf turns either into a manifest before
// the costs are compared.
int preview(const Options& options) {
    const UpdateCost cost =
        updateCost(manifestOf(options.require("from")), manifestOf(options.require("to")));
    std::cout << (options.flag("json") ? costJson(cost) : costTable(cost));
    return 0;
}

// Dispatches on the first argument, giving each command its own list of accepted options and
// flags, so an option belonging to another command is refused as unknown.
int run(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        std::cout << helpWithDefaults();
        // An empty command line prints help but exits 2, the same status as a usage error, while
        // an explicit help request exits 0.
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        std::cout << "tarnwick-publish " << settings::launcherVersion << "\n";
        return 0;
    }
    // The command name is dropped, so Options sees only the option pairs and flags.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "keygen") return keygen(Options(rest, {"private", "public"}));
    if (args[0] == "publish")
        return publish(Options(rest,
                               {"key", "bundle", "out", "version", "sequence", "launcher-revision", "seal-public",
                                "seal-key", "launcher-bundle", "bundle-identifier"},
                               {"dry-run"}));
    if (args[0] == "release")
        return release(Options(rest, {"key", "archive", "out", "sequence", "version", "launcher-revision",
                                      "launcher-tree-sha256"}));
    if (args[0] == "seal") return seal(Options(rest, {"key", "bundle"}));
    if (args[0] == "sign") return sign(Options(rest, {"key", "payload", "out"}));
    if (args[0] == "launcher-release")
        return launcherRelease(Options(
            rest, {"key", "seal-key", "bundle", "out", "sequence", "version", "bundle-identifier"}, {"dry-run"}));
    if (args[0] == "revision") return revision(Options(rest, {"bundle"}));
    if (args[0] == "preview") return preview(Options(rest, {"from", "to"}, {"json"}));
    // The unknown command is escaped before it is printed, as with every name.
    throw UsageError("unknown command " + printableName(args[0]));
}

}  // namespace

// UsageError is caught first so it gets status 2 and the --help hint; any other std::exception
// gets status 1 with its message alone.
int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::cerr << "tarnwick-publish: " << error.what() << " (see tarnwick-publish --help)\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "tarnwick-publish: " << error.what() << "\n";
        return 1;
    }
}
