#include "tree/installed_game.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "build_settings.hpp"
#include "platform/files.hpp"
#include "platform/info_plist.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "tree/code_seal.hpp"
#include "tree/file_nodes.hpp"
#include "wire/modes.hpp"

namespace tarnwick {

namespace {

// Files at least this large are read on one thread and hashed on another, in blocks of this size.
constexpr std::int64_t overlappedFileBytes = 8 << 20;
constexpr std::size_t overlappedBlockBytes = 2 << 20;
// The installed form checks files on this many threads, the caller's among them.
constexpr std::size_t checkingThreads = 2;

using ChunkBuffers = std::array<std::vector<std::uint8_t>, 2>;

bool hasType(const TreeMap& entries, const std::string& path, NodeType type) {
    const auto found = entries.find(path);
    return found != entries.end() && found->second == type;
}

void checkInventory(const PatchManifest& manifest, const TreeMap& entries) {
    const std::size_t listed = manifest.files.size() + manifest.directories.size() + manifest.symlinks.size();
    if (entries.size() != listed) throw PatchError("The installed game contains missing or unexpected files.");
}

void checkDirectories(const PatchManifest& manifest, const platform::Directory& root, const TreeMap& entries,
                      BundleForm form) {
    for (const std::string& directory : manifest.directories) {
        if (!hasType(entries, directory, NodeType::directory)) throw PatchError("An installed game directory needs repair.");
        if (form == BundleForm::published) continue;
        const auto found = node(root, directory);
        if (!found || found->mode != wire::directoryMode) throw PatchError("An installed game directory needs repair.");
    }
}

bool isSameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The link, followed through every link on its way, must end strictly inside the bundle:
// the kernel refuses any step that leaves it (an absolute target, ".." above the root), a
// dangling link or a loop, and a link that comes back to the root itself is refused here.
bool resolvesInside(const platform::Directory& root, const struct stat& rootInfo, const std::string& link) {
    try {
        const platform::UniqueFd resolved = root.resolveInside(link);
        struct stat info {};
        return ::fstat(resolved.get(), &info) == 0 && !isSameNode(info, rootInfo);
    } catch (const std::system_error&) {
        return false;
    }
}

void checkLinks(const PatchManifest& manifest, const platform::Directory& root, const TreeMap& entries) {
    struct stat rootInfo {};
    if (::fstat(root.descriptor(), &rootInfo) != 0) platform::throwErrno();
    for (const PatchLink& link : manifest.symlinks) {
        if (!hasType(entries, link.path, NodeType::link)) throw PatchError("An installed game link needs repair.");
        if (root.linkText(link.path) != link.target) throw PatchError("An installed game link needs repair.");
        if (!resolvesInside(root, rootInfo, link.path)) throw PatchError("The update contains an invalid link target.");
    }
}

// SHA-256 of a large file with the reading on this thread and the hashing on another, so
// each block is read while the one before it is hashed: the time of the hash alone, not of
// the hash and the copy out of the page cache one after the other.
std::string overlappedDigest(const FileHandle& handle) {
    ChunkBuffers buffers;
    for (auto& buffer : buffers) buffer.resize(overlappedBlockBytes);
    ::posix_fadvise(handle.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256Worker hash;
    std::uint64_t offset = 0;
    for (std::size_t current = 0;; current ^= 1) {
        const std::size_t got = readSliceInto(handle, offset, buffers[current]);
        hash.wait();  // the other buffer is free again
        if (got == 0) break;
        hash.update(std::span(buffers[current].data(), got));
        offset += got;
    }
    return digestString(hash.finish());
}

// The bundle's property list is read whole, once, and parsed from the bytes that were hashed.
bool isReadWhole(const PatchFile& file) {
    return file.path == platform::infoPlistPath && file.bytes <= static_cast<std::int64_t>(platform::infoPlistReadCap);
}

// One byte more than listed shows a file that grew since it was measured.
std::vector<std::uint8_t> readWhole(const FileHandle& handle, const PatchFile& file) {
    return readSlice(handle, 0, static_cast<std::size_t>(file.bytes) + 1);
}

// A listed file of the installed form, opened once: its size, kind and mode are taken from
// that descriptor, so they describe the very file that is then hashed.
struct OpenedFile {
    FileHandle handle;
    struct stat info;
};

// A file that is there but cannot be opened is judged by a look at its path first, as it
// would be before being opened: one of the wrong size or mode needs repair.
PatchError unreadableFileError(const PatchFile& file, const platform::Directory& root, const PatchError& unreadable) {
    const auto found = node(root, file.path);
    if (!found || found->size != file.bytes || static_cast<std::int64_t>(found->mode) != file.mode)
        return PatchError("An installed game file needs repair.");
    return unreadable;
}

// The size is judged before the kind, as looking at the path and then opening it would.
OpenedFile openListedFile(const PatchFile& file, const platform::Directory& root) {
    std::optional<platform::UniqueFd> fd;
    try {
        fd = openEntry(root, file.path);
    } catch (const PatchError& unreadable) {
        throw unreadableFileError(file, root, unreadable);
    }
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_size != file.bytes)
        throw PatchError("An installed game file needs repair.");
    if (!S_ISREG(info.st_mode)) throw PatchError("Unexpected game file type.");
    if (static_cast<std::int64_t>(info.st_mode & 07777) != file.mode) throw PatchError("An installed game file needs repair.");
    return {FileHandle(std::move(*fd)), info};
}

std::string installedDigest(const FileHandle& handle, std::int64_t bytes) {
    return bytes >= overlappedFileBytes ? overlappedDigest(handle) : fileDigest(handle, bytes);
}

// The digest of the file now at the path: the one taken while it was written when it is
// still the same file, unchanged, at the listed size; otherwise read and hashed now.
std::string currentDigest(const PatchFile& file, const OpenedFile& opened, const WrittenDigests* written) {
    if (written != nullptr) {
        const auto found = written->find(file.path);
        const struct stat& info = opened.info;
        if (found != written->end() && static_cast<std::uint64_t>(info.st_dev) == found->second.device &&
            static_cast<std::uint64_t>(info.st_ino) == found->second.inode &&
            platform::changeTime(info) == found->second.changed && info.st_size == file.bytes)
            return digestString(found->second.sha256);
    }
    return installedDigest(opened.handle, file.bytes);
}

// Returns the file's bytes when it is the bundle's property list: hashed and later parsed
// from these same bytes, read once, so a file swapped in between cannot be parsed unverified.
std::optional<std::vector<std::uint8_t>> checkInstalledFile(const PatchFile& file, const platform::Directory& root,
                                                            const WrittenDigests* written) {
    const OpenedFile opened = openListedFile(file, root);
    if (isReadWhole(file)) {
        std::vector<std::uint8_t> bytes = readWhole(opened.handle, file);
        if (static_cast<std::int64_t>(bytes.size()) != file.bytes || file.sha256 != sha256Of(bytes))
            throw PatchError("An installed game file needs repair.");
        return bytes;
    }
    if (currentDigest(file, opened, written) != file.sha256) throw PatchError("An installed game file needs repair.");
    return std::nullopt;
}

unsigned modeOf(const FileHandle& handle) {
    struct stat info {};
    if (::fstat(handle.descriptor(), &info) != 0) platform::throwErrno();
    return static_cast<unsigned>(info.st_mode);
}

void checkNormalisedMode(const PatchFile& file, const FileHandle& handle) {
    if (file.mode != wire::normalisedMode(modeOf(handle)))
        throw PatchError("An exported file has incorrect permissions.");
}

// The same bytes in publisher form: along the chunk list, then the whole of what the chunks
// covered. Leaves `bytes` holding exactly what was hashed.
void checkPublishedBytes(const PatchFile& file, const FileHandle& handle, std::vector<std::uint8_t>& bytes) {
    checkNormalisedMode(file, handle);
    std::size_t offset = 0;
    for (const PatchChunk& chunk : file.chunks) {
        const auto length = static_cast<std::size_t>(chunk.bytes);
        if (bytes.size() - offset < length || chunk.sha256 != sha256Of(std::span(bytes.data() + offset, length)))
            throw PatchError("The published chunk list does not match the game.");
        offset += length;
    }
    bytes.resize(offset);
    if (file.sha256 != sha256Of(bytes)) throw PatchError("The published file hash does not match the game.");
}

// Reads the file once along its chunk list, on two cores with equal shares: this thread
// hashes each chunk and reads the first half of the next one, while the worker hashes the
// same chunk into the whole-file digest and then reads the second half of the next one.
void checkPublishedFile(const PatchFile& file, const FileHandle& handle, Sha256Worker& whole, ChunkBuffers& buffers) {
    checkNormalisedMode(file, handle);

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
            } catch (const std::exception&) {  // the way out is already carrying the failure that matters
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
        const bool chunkMatches = file.chunks[i].sha256 == sha256Of(bytes);
        const bool firstHalfRead = !hasNext || readPart(next, nextOffset, 0, half);
        if (!chunkMatches || !firstHalfRead) throw chunkListMismatch();
        offset = nextOffset;
        current ^= 1;
    }
    whole.wait();
    if (!secondHalfRead) throw chunkListMismatch();
    if (file.sha256 != whole.finish()) throw PatchError("The published file hash does not match the game.");
}

void checkIdentity(const std::optional<std::vector<std::uint8_t>>& infoPlist) {
    const auto identifier = infoPlist ? platform::plistString(*infoPlist, "CFBundleIdentifier") : std::nullopt;
    if (!identifier || *identifier != settings::gameBundleIdentifier)
        throw PatchError("The update does not contain the Tarnwick beta game.");
}

// Checks one file in publisher form; returns its bytes when it is the bundle's property list.
std::optional<std::vector<std::uint8_t>> checkPublishedEntry(const PatchFile& file, const platform::Directory& root,
                                                             const TreeMap& entries, Sha256Worker& whole,
                                                             ChunkBuffers& buffers) {
    if (!hasType(entries, file.path, NodeType::regular)) throw PatchError("An installed game file needs repair.");
    const auto found = node(root, file.path);
    if (!found || found->size != file.bytes) throw PatchError("An installed game file needs repair.");
    const FileHandle handle = openRegular(root, file.path);
    if (isReadWhole(file)) {
        std::vector<std::uint8_t> bytes = readWhole(handle, file);
        checkPublishedBytes(file, handle, bytes);
        return bytes;
    }
    checkPublishedFile(file, handle, whole, buffers);
    return std::nullopt;
}

// The installed form's file checks on two threads, each taking the next file in manifest
// order. The answer is the failure of the earliest failing file, as checking them one by
// one would give: a file after a known failure is not started, one before it always is.
class InstalledFileChecks {
public:
    InstalledFileChecks(const PatchManifest& manifest, const platform::Directory& root, const TreeMap& entries,
                        const WrittenDigests* written)
        : manifest_(manifest), root_(root), entries_(entries), written_(written) {}

    // Returns the property list's bytes, read once (see checkInstalledBytes).
    std::optional<std::vector<std::uint8_t>> run() {
        std::vector<std::thread> helpers;
        for (std::size_t i = 1; i < checkingThreads && manifest_.files.size() > 1; ++i)
            helpers.emplace_back([this] { work(); });
        work();
        for (std::thread& helper : helpers) helper.join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(infoPlist_);
    }

private:
    void work() {
        for (std::size_t index = next_++; index < manifest_.files.size() && index < earliestFailure(); index = next_++) {
            try {
                const PatchFile& file = manifest_.files[index];
                if (!hasType(entries_, file.path, NodeType::regular))
                    throw PatchError("An installed game file needs repair.");
                auto bytes = checkInstalledFile(file, root_, written_);
                if (bytes) {
                    const std::lock_guard lock(mutex_);
                    infoPlist_ = std::move(bytes);
                }
            } catch (const std::exception&) {  // PatchError or the platform's: whichever the file gave
                const std::lock_guard lock(mutex_);
                if (index < failedAt_) {
                    failedAt_ = index;
                    failure_ = std::current_exception();
                }
            }
        }
    }

    std::size_t earliestFailure() {
        const std::lock_guard lock(mutex_);
        return failedAt_;
    }

    const PatchManifest& manifest_;
    const platform::Directory& root_;
    const TreeMap& entries_;
    const WrittenDigests* written_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::size_t failedAt_ = std::numeric_limits<std::size_t>::max();
    std::exception_ptr failure_;
    std::optional<std::vector<std::uint8_t>> infoPlist_;
};

void verifyBundle(const PatchManifest& manifest, const platform::Directory& root, BundleForm form,
                  const PublicKey& sealKey, const WrittenDigests* written) {
    const TreeMap entries = tree(root, defaultTreeLimit);
    checkInventory(manifest, entries);
    checkDirectories(manifest, root, entries, form);
    checkLinks(manifest, root, entries);

    std::optional<std::vector<std::uint8_t>> infoPlist;
    if (form == BundleForm::published) {  // each file already takes both cores
        Sha256Worker whole;
        ChunkBuffers buffers;
        for (const PatchFile& file : manifest.files)
            if (auto bytes = checkPublishedEntry(file, root, entries, whole, buffers)) infoPlist = std::move(bytes);
    } else {
        infoPlist = InstalledFileChecks(manifest, root, entries, written).run();
    }
    checkIdentity(infoPlist);
    // Each file's content has just been proven equal to its signed digest; the seal check
    // takes those digests instead of reading every file a second time.
    if (!codeSignatureValid(root, manifest.files, sealKey))
        throw PatchError("The game's macOS signature could not be verified.");
}

}  // namespace

void verifyPatch(const PatchManifest& manifest, const std::filesystem::path& root, BundleForm form,
                 const PublicKey& sealKey) {
    verifyPatch(manifest, openRoot(root), form, sealKey);
}

void verifyPatch(const PatchManifest& manifest, const platform::Directory& root, BundleForm form,
                 const PublicKey& sealKey) {
    verifyBundle(manifest, root, form, sealKey, nullptr);
}

void verifyStaged(const PatchManifest& manifest, const platform::Directory& root, const WrittenDigests& written,
                  const PublicKey& sealKey) {
    verifyBundle(manifest, root, BundleForm::installed, sealKey, &written);
}

}  // namespace tarnwick
