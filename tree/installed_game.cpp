#include "tree/installed_game.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "build_settings.hpp"
#include "platform/files.hpp"
#include "platform/info_plist.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {

namespace {

constexpr unsigned directoryMode = 0755;
constexpr unsigned modeBits = 0xfff;
constexpr unsigned anyExecuteBit = 0111;
constexpr std::int64_t normalisedExecutable = 0755;
constexpr std::int64_t normalisedRegular = 0644;

bool hasType(const TreeMap& entries, const std::string& path, NodeType type) {
    const auto found = entries.find(path);
    return found != entries.end() && found->second == type;
}

void checkInventory(const PatchManifest& manifest, const TreeMap& entries) {
    const std::size_t listed = manifest.files.size() + manifest.directories.size() + manifest.symlinks.size();
    if (entries.size() != listed) throw PatchError("The installed game contains missing or unexpected files.");
}

void checkDirectories(const PatchManifest& manifest, const std::filesystem::path& root, const TreeMap& entries,
                      bool publisherCheck) {
    for (const std::string& directory : manifest.directories) {
        if (!hasType(entries, directory, NodeType::directory)) throw PatchError("An installed game directory needs repair.");
        if (publisherCheck) continue;
        struct stat info {};
        if (::lstat((root / directory).c_str(), &info) != 0 || (info.st_mode & modeBits) != directoryMode)
            throw PatchError("An installed game directory needs repair.");
    }
}

// The fully resolved path, in a buffer that fits the longest path this platform has.
std::optional<std::string> resolved(const std::filesystem::path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

void checkLinks(const PatchManifest& manifest, const std::filesystem::path& root, const TreeMap& entries) {
    for (const PatchLink& link : manifest.symlinks) {
        if (!hasType(entries, link.path, NodeType::link)) throw PatchError("An installed game link needs repair.");
        if (platform::linkText(root / link.path) != link.target) throw PatchError("An installed game link needs repair.");
        const auto target = resolved(root / link.path);
        const auto bundle = resolved(root);
        if (!target || !bundle) throw PatchError("The update contains an invalid link target.");
        // Strictly inside: a link that resolves to the bundle root itself is refused too.
        if (!target->starts_with(*bundle + "/")) throw PatchError("The update contains an invalid link target.");
    }
}

void checkInstalledFile(const PatchFile& file, const std::filesystem::path& path, const Node& found) {
    if (static_cast<std::int64_t>(found.mode) != file.mode) throw PatchError("An installed game file needs repair.");
    if (fileDigest(path) != file.sha256) throw PatchError("An installed game file needs repair.");
}

using ChunkBuffers = std::array<std::vector<std::uint8_t>, 2>;

// Reads the file once along its chunk list, on two cores with equal shares: this thread
// hashes each chunk and reads the first half of the next one, while the worker hashes the
// same chunk into the whole-file digest and then reads the second half of the next one.
void checkPublishedFile(const PatchFile& file, const std::filesystem::path& path, Sha256Worker& whole,
                        ChunkBuffers& buffers) {
    const FileHandle handle = openRegular(path);
    struct stat info {};
    if (::fstat(handle.descriptor(), &info) != 0) platform::throwErrno();
    const bool executable = (static_cast<unsigned>(info.st_mode) & anyExecuteBit) != 0;
    if (file.mode != (executable ? normalisedExecutable : normalisedRegular))
        throw PatchError("An exported file has incorrect permissions.");

    const auto chunkListMismatch = [&] {
        whole.wait();
        return PatchError("The published chunk list does not match the game.");
    };
    // Reads bytes [from, to) of the chunk at `offset` into `buffer`; true when all were there.
    const auto readPart = [&](std::vector<std::uint8_t>& buffer, std::uint64_t offset, std::size_t from,
                              std::size_t to) {
        const std::span<std::uint8_t> part(buffer.data() + from, to - from);
        return readSliceInto(handle, offset + from, part) == part.size();
    };

    std::uint64_t offset = 0;
    std::size_t current = 0;
    bool secondHalfRead = true;  // written by the worker, read here only after whole.wait()
    // The worker's follow-up refers to this frame: on every way out, let it finish first.
    struct WaitForWorker {
        Sha256Worker& worker;
        ~WaitForWorker() {
            try {
                worker.wait();
            } catch (...) {  // the way out is already carrying the failure that matters
            }
        }
    } waitForWorker{whole};
    if (!file.chunks.empty()) {
        buffers[current].resize(static_cast<std::size_t>(file.chunks[0].bytes));
        if (!readPart(buffers[current], 0, 0, buffers[current].size())) throw chunkListMismatch();
    }
    for (std::size_t i = 0; i < file.chunks.size(); ++i) {
        whole.wait();  // the hash of the previous chunk and the read of this one's second half are done
        if (!secondHalfRead) throw chunkListMismatch();
        const std::vector<std::uint8_t>& bytes = buffers[current];
        const std::uint64_t nextOffset = offset + bytes.size();
        const bool hasNext = i + 1 < file.chunks.size();
        std::vector<std::uint8_t>& next = buffers[current ^ 1];
        const std::size_t nextSize = hasNext ? static_cast<std::size_t>(file.chunks[i + 1].bytes) : 0;
        const std::size_t half = nextSize / 2;
        next.resize(nextSize);
        whole.update(bytes, [&, nextOffset, half, nextSize] {
            if (nextSize > 0) secondHalfRead = readPart(next, nextOffset, half, nextSize);
        });
        const bool chunkMatches = patchDigest(bytes) == file.chunks[i].sha256;
        const bool firstHalfRead = !hasNext || readPart(next, nextOffset, 0, half);
        if (!chunkMatches || !firstHalfRead) throw chunkListMismatch();
        offset = nextOffset;
        current ^= 1;
    }
    whole.wait();
    if (!secondHalfRead) throw chunkListMismatch();
    if (digestString(whole.finish()) != file.sha256) throw PatchError("The published file hash does not match the game.");
}

void checkIdentity(const std::filesystem::path& root) {
    const auto identifier = platform::bundleIdentifier(root);
    if (!identifier || *identifier != settings::gameBundleIdentifier)
        throw PatchError("The update does not contain the Tarnwick beta game.");
}

}  // namespace

void verifyPatch(const PatchManifest& manifest, const std::filesystem::path& root, bool publisherCheck,
                 const std::optional<std::filesystem::path>& sealKey) {
    const TreeMap entries = tree(root, defaultTreeLimit);
    checkInventory(manifest, entries);
    checkDirectories(manifest, root, entries, publisherCheck);
    checkLinks(manifest, root, entries);

    // Each file's content has just been proven equal to its signed digest; the seal check
    // takes those digests instead of reading every file a second time.
    platform::KnownFileDigests verified;
    verified.reserve(manifest.files.size());
    std::unique_ptr<Sha256Worker> whole;
    ChunkBuffers buffers;
    for (const PatchFile& file : manifest.files) {
        if (!hasType(entries, file.path, NodeType::regular)) throw PatchError("An installed game file needs repair.");
        const std::filesystem::path path = root / file.path;
        const auto found = node(path);
        if (!found || found->size != file.bytes) throw PatchError("An installed game file needs repair.");
        if (publisherCheck) {
            if (!whole) whole = std::make_unique<Sha256Worker>();
            checkPublishedFile(file, path, *whole, buffers);
        } else {
            checkInstalledFile(file, path, *found);
        }
        verified.emplace(file.path, file.sha256);
    }

    checkIdentity(root);
    if (!platform::codeSignatureValid(root, &verified, sealKey))
        throw PatchError("The game's macOS signature could not be verified.");
}

}  // namespace tarnwick
