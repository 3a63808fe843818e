// tarnwick-publish: the publisher's side of the launcher's signed records.
#include <sys/stat.h>

#include <iostream>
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
#include "tools/publish/signing_key.hpp"
#include "tools/publish/tool_files.hpp"
#include "tree/file_nodes.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::publish;

constexpr std::string_view helpText = R"(Usage: tarnwick-publish COMMAND [--option value ...]

Commands:
  keygen   --private FILE --public FILE
           Generate an Ed25519 key pair. The private key is written as PKCS#8 PEM to a new
           file with mode 0600 (an existing file is never replaced); the public key as the
           32 raw bytes that the launcher reads (update.pub, codesign.pub).
  publish  --key PRIVATE --bundle Tarnwick.app --out DIR --version TEXT --sequence N
           --launcher-revision HEX64
           Cut every file of the bundle into content-defined chunks, store the chunk objects
           as DIR/objects/<2 hex>/<digest>.bin and write the signed DIR/manifest-v2.json.
           The bundle is listed once and read beneath its folder without following links.
           It is refused, naming the offending path, when it breaks a layout rule of the
           launcher (the entry count and total size from the listing, before anything is
           read) or when a file changes while it is published; nothing is published then.
           Objects wait in DIR/.publish-<id> until the whole bundle has passed.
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
           --sequence N --version TEXT
           Seal a built launcher bundle, zip it under one top-level Tarnwick.app and publish
           DIR/releases/<sha256>.zip, then the signed DIR/manifest.json naming the launcher
           revision (from the bundle's Info.plist), its tree digest, the archive's size and
           SHA-256 and the game build's sequence. A bundle with links, more than 256
           entries, files over 128 MiB, long or unusual paths, or an archive over 16 MiB is
           refused, naming the limit.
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
characters escaped as \xNN.
)";

// A payload to sign is at most what the launcher reads as one signed envelope.
std::vector<std::uint8_t> readPayload(const std::string& path) {
    return readInput(openInput(path), static_cast<std::size_t>(manifestEnvelopeLimit), path);
}

std::int64_t sizeOf(const FileHandle& file, const std::string& path) {
    struct stat info {};
    if (::fstat(file.descriptor(), &info) != 0) throw refusalNaming(path, "could not be examined");
    return info.st_size;
}

int keygen(const Options& options) {
    const SigningKey key = SigningKey::generate();
    key.save(options.require("private"), options.require("public"));
    std::cout << "Wrote private key " << printableName(options.require("private")) << " (mode 0600) and public key "
              << printableName(options.require("public")) << "\n";
    return 0;
}

int publish(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    const PublishRequest request{options.require("bundle"), options.require("out"), options.require("version"),
                                 options.integer("sequence"), options.require("launcher-revision")};
    const PublishSummary summary = publishBundle(request, key);
    std::cout << "Published " << summary.files << " files (" << summary.bytes << " bytes in " << summary.chunks
              << " chunks, " << summary.objectsWritten << " new objects), " << summary.directories
              << " directories and " << summary.links << " links\n"
              << "Manifest identity " << summary.identity << "\n";
    return 0;
}

int release(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    const std::string archive = options.require("archive");
    const FileHandle archiveFile = openInput(archive);
    const std::int64_t archiveBytes = sizeOf(archiveFile, archive);
    JsonWriter json;
    json.beginObject();
    if (auto revision = options.optional("launcher-revision")) json.field("launcherRevision", *revision);
    if (auto tree = options.optional("launcher-tree-sha256")) json.field("launcherTreeSHA256", *tree);
    json.field("sequence", options.integer("sequence"))
        .field("version", options.require("version"))
        .field("bytes", archiveBytes)
        .field("sha256", fileDigest(archiveFile))
        .endObject();
    (void)LegacyRelease::decode(bytesOf(json.text()));  // the launcher's own record rules
    writeOutput(options.require("out"), bytesOf(key.envelope(bytesOf(json.text()))));
    std::cout << "Signed release record " << printableName(options.require("out")) << " for " << archiveBytes
              << " bytes\n";
    return 0;
}

int seal(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    const std::string digest = sealBundle(options.require("bundle"), key);
    std::cout << "Sealed " << printableName(options.require("bundle")) << " (tree digest " << digest << ")\n";
    return 0;
}

int sign(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    const std::vector<std::uint8_t> payload = readPayload(options.require("payload"));
    writeOutput(options.require("out"), bytesOf(key.envelope(payload)));
    return 0;
}

int launcherRelease(const Options& options) {
    const SigningKey key = SigningKey::load(options.require("key"));
    const SigningKey sealKey = SigningKey::load(options.require("seal-key"));
    const LauncherReleaseSummary summary = publishLauncherRelease(
        {options.require("bundle"), options.require("out"), options.require("version"), options.integer("sequence")},
        key, sealKey);
    std::cout << "Published launcher revision " << summary.revision << " (tree " << summary.treeDigest << "): "
              << summary.archiveBytes << " bytes, releases/" << summary.archiveDigest << ".zip\n";
    return 0;
}

int preview(const Options& options) {
    const UpdateCost cost =
        updateCost(manifestOf(options.require("from")), manifestOf(options.require("to")));
    std::cout << (options.flag("json") ? costJson(cost) : costTable(cost));
    return 0;
}

int run(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        std::cout << helpText;
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        std::cout << "tarnwick-publish " << settings::launcherVersion << "\n";
        return 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "keygen") return keygen(Options(rest, {"private", "public"}));
    if (args[0] == "publish")
        return publish(Options(rest, {"key", "bundle", "out", "version", "sequence", "launcher-revision"}));
    if (args[0] == "release")
        return release(Options(rest, {"key", "archive", "out", "sequence", "version", "launcher-revision",
                                      "launcher-tree-sha256"}));
    if (args[0] == "seal") return seal(Options(rest, {"key", "bundle"}));
    if (args[0] == "sign") return sign(Options(rest, {"key", "payload", "out"}));
    if (args[0] == "launcher-release")
        return launcherRelease(Options(rest, {"key", "seal-key", "bundle", "out", "sequence", "version"}));
    if (args[0] == "preview") return preview(Options(rest, {"from", "to"}, {"json"}));
    throw UsageError("unknown command " + printableName(args[0]));
}

}  // namespace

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
