#include "tools/publish/bundle_publisher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "tree/code_seal.hpp"
#include "platform/files.hpp"
#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "records/patch_error.hpp"
#include "tree/file_nodes.hpp"
#include "update/chunking.hpp"
#include "tools/publish/json_writer.hpp"

namespace tarnwick::publish {

namespace {

constexpr std::int64_t modeExecutable = 0755;
constexpr std::int64_t modeRegular = 0644;
constexpr unsigned anyExecuteBit = 0111;

std::runtime_error refusal(const std::string& path, const std::string& reason) {
    return std::runtime_error("refusing to publish: " + path + ": " + reason);
}

std::vector<std::pair<std::string, NodeType>> sortedEntries(const std::filesystem::path& bundle) {
    TreeMap entries;
    try {
        entries = tree(bundle, static_cast<std::size_t>(ManifestLimits::maxEntries) + 1);
    } catch (const PatchError&) {
        throw refusal(bundle.string(), "not a directory, or more than 32,768 entries, or changing while read");
    }
    std::vector<std::pair<std::string, NodeType>> sorted(entries.begin(), entries.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// Chunk objects are named by content, so one already present with the right bytes is kept.
// Without a root nothing is stored (the bundle is only described).
class ObjectStore {
public:
    explicit ObjectStore(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}

    bool store(const std::string& digest, std::span<const std::uint8_t> bytes) {
        if (!root_) return false;
        const std::filesystem::path directory = *root_ / digest.substr(0, 2);
        const std::filesystem::path object = directory / (digest + ".bin");
        if (const auto existing = node(object); existing && existing->type == NodeType::regular &&
                                                  existing->size == static_cast<std::int64_t>(bytes.size()) &&
                                                  fileDigest(object) == digest)
            return false;
        std::filesystem::create_directories(directory);
        platform::atomicWrite(object, bytes, 0644);
        return true;
    }

private:
    std::optional<std::filesystem::path> root_;
};

// Reads the file once: each run of chunks is hashed whole on a second thread while this
// one hashes and stores the chunks, so publishing runs at about one SHA-256 pass.
PatchFile cutFile(const std::filesystem::path& bundle, const std::string& path, ObjectStore& objects,
                  PublishSummary& summary) {
    const std::filesystem::path location = bundle / path;
    const auto before = node(location);
    if (!before) throw refusal(path, "the file vanished while it was being published");
    const FileHandle handle = openRegular(location);
    PatchFile file{path, (before->mode & anyExecuteBit) != 0 ? modeExecutable : modeRegular, 0, {}, {}};
    ContentChunker chunker(handle);
    Sha256Worker whole;
    for (auto run = chunker.nextRun(); !run.empty(); run = chunker.nextRun()) {
        whole.update(chunker.runBytes());
        try {
            for (const CutChunk& chunk : run) {
                const std::string digest = patchDigest(chunk.bytes);
                if (objects.store(digest, chunk.bytes)) ++summary.objectsWritten;
                file.chunks.push_back({digest, static_cast<std::int64_t>(chunk.bytes.size())});
                file.bytes += static_cast<std::int64_t>(chunk.bytes.size());
            }
        } catch (...) {
            whole.wait();
            throw;
        }
        whole.wait();  // the chunker reuses the run's memory on the next call
    }
    file.sha256 = digestString(whole.finish());
    if (file.bytes != before->size) throw refusal(path, "the file changed while it was being published");
    summary.chunks += file.chunks.size();
    summary.bytes += file.bytes;
    return file;
}

}  // namespace

std::string manifestPayload(const PatchManifest& manifest) {
    JsonWriter json;
    json.beginObject()
        .field("launcherRevision", manifest.launcherRevision)
        .field("schema", manifest.schema)
        .field("platform", manifest.platform)
        .field("channel", manifest.channel)
        .field("version", manifest.version)
        .field("sequence", manifest.sequence)
        .beginArray("files");
    for (const PatchFile& file : manifest.files) {
        json.beginObject()
            .field("path", file.path)
            .field("mode", file.mode)
            .field("bytes", file.bytes)
            .field("sha256", file.sha256)
            .beginArray("chunks");
        for (const PatchChunk& chunk : file.chunks)
            json.beginObject().field("sha256", chunk.sha256).field("bytes", chunk.bytes).endObject();
        json.endArray().endObject();
    }
    json.endArray().beginArray("directories");
    for (const std::string& directory : manifest.directories) json.value(directory);
    json.endArray().beginArray("symlinks");
    for (const PatchLink& link : manifest.symlinks)
        json.beginObject().field("path", link.path).field("target", link.target).endObject();
    json.endArray().endObject();
    return json.text();
}

std::string sealBundle(const std::filesystem::path& bundle, const SigningKey& sealKey) {
    const auto contents = node(bundle / "Contents");
    if (!contents || contents->type != NodeType::directory)
        throw refusal(bundle.string(), "has no Contents directory to seal");
    const std::filesystem::path directory = bundle / sealDirectory;
    if (const auto existing = node(directory); !existing) {
        std::filesystem::create_directory(directory);
        std::filesystem::permissions(directory, static_cast<std::filesystem::perms>(0755));
    } else if (existing->type != NodeType::directory) {
        throw refusal(std::string(sealDirectory), "exists and is not a directory");
    }
    const std::string treeDigest = sealTreeDigest(bundle);
    JsonWriter payload;
    payload.beginObject().field("treeSHA256", treeDigest).endObject();
    platform::atomicWrite(bundle / sealFile, bytesOf(sealKey.envelope(bytesOf(payload.text()))), 0644);
    return treeDigest;
}

namespace {

// Every entry of the bundle, each file cut into content-defined chunks.
PatchManifest cutBundle(const std::filesystem::path& bundle, ObjectStore& objects, PublishSummary& summary) {
    PatchManifest manifest;
    manifest.schema = 2;
    manifest.platform = "macos-universal";
    manifest.channel = "beta";
    for (const auto& [path, type] : sortedEntries(bundle)) {
        switch (type) {
            case NodeType::directory: manifest.directories.push_back(path); break;
            case NodeType::link: manifest.symlinks.push_back({path, platform::linkText(bundle / path)}); break;
            case NodeType::regular: manifest.files.push_back(cutFile(bundle, path, objects, summary)); break;
            case NodeType::other: throw refusal(path, "not a regular file, directory or symbolic link");
        }
    }
    return manifest;
}

}  // namespace

PatchManifest describeBundle(const std::filesystem::path& bundle) {
    ObjectStore nowhere(std::nullopt);
    PublishSummary ignored;
    return cutBundle(bundle, nowhere, ignored);
}

PublishSummary publishBundle(const PublishRequest& request, const SigningKey& key) {
    PublishSummary summary;
    ObjectStore objects(request.output / "objects");
    PatchManifest manifest = cutBundle(request.bundle, objects, summary);
    manifest.launcherRevision = request.launcherRevision;
    manifest.version = request.version;
    manifest.sequence = request.sequence;

    const std::string payload = manifestPayload(manifest);
    const PatchManifest signedManifest = PatchManifest::decode(bytesOf(payload));
    if (const auto violation = signedManifest.layoutViolation())
        throw refusal(violation->path.empty() ? request.bundle.string() : violation->path,
                      "breaks the launcher's layout rule (" + violation->rule + ")");

    std::filesystem::create_directories(request.output);
    platform::atomicWrite(request.output / "manifest-v2.json", bytesOf(key.envelope(bytesOf(payload))), 0644);
    summary.files = manifest.files.size();
    summary.directories = manifest.directories.size();
    summary.links = manifest.symlinks.size();
    summary.identity = patchDigest(payload);
    return summary;
}

}  // namespace tarnwick::publish
