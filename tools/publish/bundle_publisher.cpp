#include "tools/publish/bundle_publisher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>

#include "platform/uuid.hpp"
#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "records/patch_error.hpp"
#include "records/printable.hpp"
#include "tools/publish/json_writer.hpp"
#include "tools/publish/tool_files.hpp"
#include "tree/code_seal.hpp"
#include "tree/file_nodes.hpp"
#include "wire/chunking.hpp"
#include "wire/modes.hpp"
#include "wire/update_host.hpp"

namespace tarnwick::publish {

namespace {

constexpr std::string_view stagingPrefix = ".publish-";

std::runtime_error refusal(std::string_view path, std::string_view reason) {
    return std::runtime_error("refusing to publish: " + printableName(path) + ": " + std::string(reason));
}

std::runtime_error sealRefusal(const std::filesystem::path& bundle, std::string_view why) {
    return std::runtime_error("refusing to seal " + printableName(bundle.string()) + ": " + std::string(why));
}

std::runtime_error layoutRefusal(std::string_view path, std::string_view rule, std::string_view detail) {
    return refusal(path, "breaks the launcher's layout rule (" + std::string(rule) + ")" +
                             (detail.empty() ? "" : ": " + std::string(detail)));
}

// The bundle folder itself, opened once; everything in it is then read beneath this descriptor.
// `doing` names the command in refusals ("publish", "seal").
platform::Directory openBundle(const std::filesystem::path& bundle, std::string_view doing = "publish") {
    const auto refused = [&](std::string_view why) {
        return std::runtime_error("refusing to " + std::string(doing) + ": " + printableName(bundle.string()) + ": " +
                                  std::string(why));
    };
    const auto found = node(bundle);
    if (!found || found->type != NodeType::directory) throw refused("is not a folder (a link to one is not followed)");
    try {
        return platform::Directory::open(bundle);
    } catch (const std::system_error&) {
        throw refused("could not be opened");
    }
}

// One entry as the listing saw it. A file is read later only if it is still the very file
// listed here (same device and inode, reached beneath the bundle without a link), and its
// size and mode come from here.
struct ListedEntry {
    std::string path;
    NodeType type = NodeType::other;
    struct stat seen {};
};

// Adds a file's listed size to the running total; the launcher's total size cap is decided
// here, from the listing, before any file is read or any object stored.
void addListedSize(std::int64_t& total, const ListedEntry& file) {
    if (file.seen.st_size > ManifestLimits::maxTotalBytes - total)
        throw layoutRefusal(file.path, "total size",
                            "with this file the bundle holds more than " +
                                std::to_string(ManifestLimits::maxTotalBytes) +
                                " bytes, more than the launchers accept; make the bundle smaller");
    total += file.seen.st_size;
}

// Every entry of the bundle in byte order of its path, links recorded but never entered,
// refused as soon as the listing alone breaks the entry or size caps or holds another kind
// of node.
std::vector<ListedEntry> listBundle(const platform::Directory& bundle, const std::filesystem::path& shownAs) {
    TreeMap entries;
    try {
        entries = tree(bundle, static_cast<std::size_t>(ManifestLimits::maxEntries));
    } catch (const PatchError&) {
        throw layoutRefusal(shownAs.string(), "entry count",
                            "more than " + std::to_string(ManifestLimits::maxEntries) +
                                " entries, or entries vanishing while it was listed; the launchers accept no more");
    } catch (const std::system_error&) {
        throw refusal(shownAs.string(), "a folder of it could not be listed");
    }
    std::vector<ListedEntry> listed;
    listed.reserve(entries.size());
    for (auto& [path, type] : entries) listed.push_back({path, type, {}});
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::int64_t totalBytes = 0;
    for (ListedEntry& entry : listed) {
        if (entry.type == NodeType::other) throw refusal(entry.path, "not a regular file, directory or symbolic link");
        if (entry.type != NodeType::regular) continue;
        const auto seen = bundle.status(entry.path);
        if (!seen || !S_ISREG(seen->st_mode)) throw refusal(entry.path, "changed while the bundle was listed");
        entry.seen = *seen;
        addListedSize(totalBytes, entry);
    }
    return listed;
}

FileHandle openBeneath(const platform::Directory& bundle, const std::string& path) {
    try {
        return openRegular(bundle, path);
    } catch (const PatchError&) {
        throw refusal(path, "could not be opened beneath the bundle without following a link");
    }
}

// The listed file, opened beneath the bundle without following a link anywhere on its path,
// and only if it is still the file that was listed: a folder swapped for a link to elsewhere,
// or for a folder moved in from elsewhere, never gets an outside file published.
FileHandle openListed(const platform::Directory& bundle, const ListedEntry& entry) {
    FileHandle handle = openBeneath(bundle, entry.path);
    struct stat now {};
    if (::fstat(handle.descriptor(), &now) != 0 || now.st_dev != entry.seen.st_dev || now.st_ino != entry.seen.st_ino)
        throw refusal(entry.path, "was replaced by another file while the bundle was being published");
    return handle;
}

// Chunk objects are named by their content. They are written into a scratch folder inside
// the published folder first and moved into objects/ only once the whole manifest has passed
// the launcher's rules, so a refused bundle publishes nothing; the scratch folder goes on
// every way out. An object already in the store with the right bytes is kept as it is.
class ObjectStore {
public:
    // `shownAs` names the published folder in refusals.
    ObjectStore(const platform::Directory& output, const std::filesystem::path& shownAs)
        : output_(output), shownAs_(shownAs), scratch_(scratchIn(output, shownAs)),
          staging_(output.subdirectory(scratch_.relative())) {}

    // True when the chunk is new to the store (it is then staged).
    bool stage(const std::string& digest, std::span<const std::uint8_t> bytes) {
        if (staged_.contains(digest) || holds(digest, bytes.size())) return false;
        try {
            staging_.writeAtomically(wire::objectName(digest), bytes, publishedFileMode);
        } catch (const std::system_error&) {
            throw refusal(shownAs_.string(), "a chunk object could not be written");
        }
        staged_.insert(digest);
        return true;
    }

    // Moves every staged object into place, then flushes the folders that received one, so
    // the objects are on disk before a manifest names them.
    void publish() const {
        if (staged_.empty()) return;
        try {
            ensureFolder(wire::objectsFolder);
            std::set<std::string> received;
            for (const std::string& digest : staged_) {
                const std::string folder = wire::objectFolder(digest);
                if (received.insert(folder).second) ensureFolder(folder);
                output_.rename(scratch_.relative() + "/" + wire::objectName(digest), wire::objectPath(digest));
            }
            for (const std::string& folder : received) output_.subdirectory(folder).sync();
            output_.subdirectory(wire::objectsFolder).sync();
        } catch (const std::system_error&) {
            throw refusal(shownAs_.string(), "the chunk objects could not be moved into objects/");
        }
    }

private:
    // The scratch folder of one publishing, owner-only, inside the published folder.
    static platform::ScratchDirectory scratchIn(const platform::Directory& output,
                                                const std::filesystem::path& shownAs) {
        try {
            return platform::ScratchDirectory(output, std::string(stagingPrefix) + platform::randomUuid());
        } catch (const std::system_error&) {
            throw refusal(shownAs.string(), "could not be written");
        }
    }

    bool holds(const std::string& digest, std::size_t size) const {
        const auto existing = node(output_, wire::objectPath(digest));
        if (!existing || existing->type != NodeType::regular || existing->size != static_cast<std::int64_t>(size))
            return false;
        try {
            return fileDigest(openRegular(output_, wire::objectPath(digest))) == digest;
        } catch (const PatchError&) {
            return false;  // replaced meanwhile: staged and put in its place
        }
    }

    void ensureFolder(std::string_view folder) const {
        const auto existing = node(output_, folder);
        if (!existing) {
            output_.makeDirectory(folder, publishedFolderMode);
        } else if (existing->type != NodeType::directory) {
            throw refusal(folder, "is in the published folder and is not a folder");
        }
    }

    const platform::Directory& output_;
    std::filesystem::path shownAs_;
    platform::ScratchDirectory scratch_;
    platform::Directory staging_;
    std::unordered_set<std::string> staged_;
};

// Reads the file once: each run of chunks is hashed whole on a second thread while this
// one hashes and stages the chunks, so publishing runs at about one SHA-256 pass. Without a
// store the file is only described.
PatchFile cutFile(const platform::Directory& bundle, const ListedEntry& entry, ObjectStore* objects,
                  PublishSummary& summary, const std::function<void(std::int64_t)>& advanced) {
    const FileHandle handle = openListed(bundle, entry);
    PatchFile file{entry.path, wire::normalisedMode(entry.seen.st_mode), 0, {}, {}};
    ContentChunker chunker(handle.descriptor());
    // Declared after the chunker, so on every way out it finishes with the run's memory first.
    Sha256Worker whole;
    for (auto run = chunker.nextRun(); !run.empty(); run = chunker.nextRun()) {
        whole.update(chunker.runBytes());
        for (const CutChunk& chunk : run) {
            if (summary.chunks + file.chunks.size() >= static_cast<std::size_t>(ManifestLimits::maxChunks))
                throw layoutRefusal(entry.path, "chunk count",
                                    "the bundle cuts into more than " + std::to_string(ManifestLimits::maxChunks) +
                                        " chunks");
            const std::string digest = patchDigest(chunk.bytes);
            if (objects != nullptr && objects->stage(digest, chunk.bytes)) ++summary.objectsWritten;
            file.chunks.push_back({digest, static_cast<std::int64_t>(chunk.bytes.size())});
            file.bytes += static_cast<std::int64_t>(chunk.bytes.size());
        }
        whole.wait();  // the chunker reuses the run's memory on the next call
        if (advanced) advanced(static_cast<std::int64_t>(chunker.runBytes().size()));
    }
    file.sha256 = ManifestDigest(whole.finish());
    if (file.bytes != entry.seen.st_size) throw refusal(entry.path, "the file changed while it was being published");
    summary.chunks += file.chunks.size();
    summary.bytes += file.bytes;
    return file;
}

PatchFile readListedFile(const platform::Directory& bundle, const ListedEntry& entry, ObjectStore* objects,
                         PublishSummary& summary, const std::function<void(std::int64_t)>& advanced) {
    try {
        return cutFile(bundle, entry, objects, summary, advanced);
    } catch (const std::system_error&) {  // a read failing midway; the store names its own failures
        throw refusal(entry.path, "could not be read");
    }
}

std::string linkTextOf(const platform::Directory& bundle, const std::string& path) {
    try {
        return bundle.linkText(path);
    } catch (const std::system_error&) {
        throw refusal(path, "the link changed while the bundle was being published");
    }
}

// Every listed entry, each file cut into content-defined chunks, every read beneath `bundle`.
PatchManifest cutBundle(const platform::Directory& bundle, const std::vector<ListedEntry>& listed,
                        ObjectStore* objects, PublishSummary& summary, const BeforeEachRead& beforeEachRead,
                        const ReadProgress& progress) {
    std::int64_t total = 0;
    for (const ListedEntry& entry : listed)
        if (entry.type == NodeType::regular) total += entry.seen.st_size;
    std::int64_t done = 0;
    std::function<void(std::int64_t)> advanced;
    if (progress) {
        advanced = [&](std::int64_t bytes) {
            done += bytes;
            progress(done, total);
        };
        progress(0, total);
    }
    PatchManifest manifest;
    manifest.schema = 2;
    manifest.platform = "macos-universal";
    manifest.channel = "beta";
    for (const ListedEntry& entry : listed) {
        switch (entry.type) {
            case NodeType::directory: manifest.directories.push_back(entry.path); break;
            case NodeType::link: manifest.symlinks.push_back({entry.path, linkTextOf(bundle, entry.path)}); break;
            case NodeType::regular:
                if (beforeEachRead) beforeEachRead(entry.path);
                manifest.files.push_back(readListedFile(bundle, entry, objects, summary, advanced));
                break;
            case NodeType::other: throw refusal(entry.path, "not a regular file, directory or symbolic link");
        }
    }
    return manifest;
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
            .field("sha256", file.sha256.text())
            .beginArray("chunks");
        for (const PatchChunk& chunk : file.chunks)
            json.beginObject().field("sha256", chunk.sha256.text()).field("bytes", chunk.bytes).endObject();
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
    return sealBundle(openBundle(bundle, "seal"), sealKey, bundle);
}

SealFile sealFor(const platform::Directory& bundle, const SigningKey& sealKey, const std::filesystem::path& shownAs) {
    const auto refused = [&](std::string_view why) { return sealRefusal(shownAs, why); };
    const auto contents = node(bundle, "Contents");
    if (!contents || contents->type != NodeType::directory)
        throw refused("it has no Contents folder; pass the app bundle itself (the folder that holds Contents/)");
    const auto existing = node(bundle, sealDirectory);
    if (existing && existing->type != NodeType::directory)
        throw refused(std::string(sealDirectory) + " is there and is not a folder; remove it and seal again");
    SealFile seal;
    try {
        seal.treeDigest = sealTreeDigest(bundle, hashEveryFile);
    } catch (const PatchError&) {
        throw refused("it holds something other than folders, regular files and links (a FIFO, socket or device), or "
                      "it changed while it was sealed; remove such entries and seal again");
    }
    JsonWriter payload;
    payload.beginObject().field("treeSHA256", seal.treeDigest).endObject();
    seal.envelope = sealKey.envelope(bytesOf(payload.text()));
    return seal;
}

std::string sealBundle(const platform::Directory& bundle, const SigningKey& sealKey,
                       const std::filesystem::path& shownAs) {
    const SealFile seal = sealFor(bundle, sealKey, shownAs);
    try {
        if (!node(bundle, sealDirectory)) bundle.makeDirectory(sealDirectory, publishedFolderMode);
        bundle.subdirectory(sealDirectory)
            .writeAtomically(platform::splitLast(sealFile).second, bytesOf(seal.envelope), publishedFileMode);
    } catch (const std::system_error&) {
        throw sealRefusal(shownAs, std::string(sealFile) + " could not be written");
    }
    return seal.treeDigest;
}

PatchManifest describeBundle(const std::filesystem::path& bundle, const ReadProgress& progress) {
    return describeBundle(openBundle(bundle), bundle, progress);
}

PatchManifest describeBundle(const platform::Directory& bundle, const std::filesystem::path& shownAs,
                             const ReadProgress& progress) {
    PublishSummary ignored;
    return cutBundle(bundle, listBundle(bundle, shownAs), nullptr, ignored, {}, progress);
}

PublishSummary publishBundle(const PublishRequest& request, const SigningKey& key, const PublishSteps& steps) {
    const platform::Directory bundle = openBundle(request.bundle);
    const std::vector<ListedEntry> listed = listBundle(bundle, request.bundle);
    const platform::Directory output = outputFolder(request.output);
    ObjectStore objects(output, request.output);
    PublishSummary summary;
    PatchManifest manifest = cutBundle(bundle, listed, &objects, summary, steps.beforeEachRead, steps.progress);
    manifest.launcherRevision = request.launcherRevision;
    manifest.version = request.version;
    manifest.sequence = request.sequence;

    const std::string payload = manifestPayload(manifest);
    const PatchManifest signedManifest = PatchManifest::decode(bytesOf(payload));
    if (const auto violation = signedManifest.layoutViolation())
        throw layoutRefusal(violation->path.empty() ? request.bundle.string() : violation->path, violation->rule, {});
    if (steps.beforeStoring) steps.beforeStoring(manifest);

    try {
        objects.publish();
    } catch (const std::system_error&) {
        throw refusal(request.output.string(), "could not be written");
    }
    if (steps.beforeManifest) steps.beforeManifest();
    try {
        output.writeAtomically(wire::manifestName, bytesOf(key.envelope(bytesOf(payload))), publishedFileMode);
    } catch (const std::system_error&) {
        throw refusal(request.output.string(), "could not be written");
    }
    summary.files = manifest.files.size();
    summary.directories = manifest.directories.size();
    summary.links = manifest.symlinks.size();
    summary.identity = patchDigest(payload);
    return summary;
}

}  // namespace tarnwick::publish
