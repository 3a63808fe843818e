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

// Reads `chunk` at `offset` into `buffer`; false when the file has fewer bytes there.
bool readChunk(const FileHandle& handle, std::uint64_t offset, const PatchChunk& chunk, std::vector<std::uint8_t>& buffer) {
    buffer.resize(static_cast<std::size_t>(chunk.bytes));
    return readSliceInto(handle, offset, buffer) == buffer.size();
}

// Reads the file once along its chunk list. Each chunk is hashed here while a second thread
// hashes the same bytes into the whole-file digest, and the next chunk is read into the other
// buffer meanwhile.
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
    std::uint64_t offset = 0;
    std::size_t current = 0;
    if (!file.chunks.empty() && !readChunk(handle, offset, file.chunks[0], buffers[current])) throw chunkListMismatch();
    for (std::size_t i = 0; i < file.chunks.size(); ++i) {
        const std::vector<std::uint8_t>& bytes = buffers[current];
        whole.update(bytes);  // first waits until the other buffer is no longer being hashed
        if (patchDigest(bytes) != file.chunks[i].sha256) throw chunkListMismatch();
        offset += bytes.size();
        current ^= 1;
        if (i + 1 < file.chunks.size() && !readChunk(handle, offset, file.chunks[i + 1], buffers[current]))
            throw chunkListMismatch();
    }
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
