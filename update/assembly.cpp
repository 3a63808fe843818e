#include "update/assembly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/clone.hpp"
#include "platform/directory.hpp"
#include "platform/files.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "tree/file_nodes.hpp"
#include "wire/modes.hpp"

namespace tarnwick {

namespace {

constexpr mode_t newFileMode = 0600;
constexpr const char* couldNotCreate = "Could not create a game file. Check the available disk space.";
constexpr const char* unexpectedType = "Unexpected game file type.";
constexpr const char* sourceChanged = "A source file changed during the update. Try again.";
constexpr const char* permissionsNotSet = "Could not set game file permissions.";
constexpr std::size_t readBackBytes = 2 << 20;
// Files handed to the read-back thread and not yet hashed; bounds its open descriptors.
constexpr std::size_t readBackQueue = 64;

// Parents before children: shorter paths first, equal lengths in manifest order.
std::vector<const std::string*> parentsFirst(const std::vector<std::string>& directories) {
    std::vector<const std::string*> ordered;
    ordered.reserve(directories.size());
    for (const std::string& directory : directories) ordered.push_back(&directory);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string* a, const std::string* b) { return a->size() < b->size(); });
    return ordered;
}

// The new bundle directory, created in the stage and opened without a link.
platform::Directory makeBundleDirectory(const platform::Directory& stage, std::string_view name) {
    stage.makeDirectory(name, wire::directoryMode);
    return stage.subdirectory(name);
}

// A directory of the bundle: one that cannot be made is the platform's failure; one made
// that cannot be given its mode (it was swapped for something else meanwhile, or the file
// system refuses) is ours to report.
void makeGameDirectory(const platform::Directory& bundle, const std::string& path) {
    bundle.createDirectory(path, wire::directoryMode);
    try {
        bundle.setDirectoryMode(path, wire::directoryMode);
    } catch (const std::system_error&) {
        throw PatchError("Could not install a game directory.");
    }
}

// Why the file could not be created, from the creation's `error`: a link on the way (the
// kernel follows none beneath the bundle), a non-directory on the way, or a link or any
// other kind of entry already where the file goes is an unexpected entry, not a shortage
// of space. A regular file already there is what an earlier run left.
const char* whyNotCreated(const platform::Directory& bundle, const std::string& path, int error) {
    if (error == ELOOP || error == ENOTDIR || error == EXDEV) return unexpectedType;
    if (error != EEXIST) return couldNotCreate;
    const auto found = bundle.status(path);
    return found && !S_ISREG(found->st_mode) ? unexpectedType : couldNotCreate;
}

platform::UniqueFd createDestination(const platform::Directory& bundle, const std::string& path) {
    platform::UniqueFd fd = bundle.openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, newFileMode);
    if (!fd) throw PatchError(whyNotCreated(bundle, path, errno));
    return fd;
}

// Copies `count` bytes from `source` at `from` to `destination` at `to`, in the kernel where
// it can (no user-space copy; a clone where the file system shares extents). Returns how
// many bytes the source had.
std::size_t copyRange(int source, std::uint64_t from, int destination, std::uint64_t to, std::size_t count,
                      std::vector<std::uint8_t>& buffer) {
    auto in = static_cast<off_t>(from);
    auto out = static_cast<off_t>(to);
    std::size_t copied = 0;
    while (copied < count) {
        const ssize_t moved = ::copy_file_range(source, &in, destination, &out, count - copied, 0);
        if (moved > 0) {
            copied += static_cast<std::size_t>(moved);
            continue;
        }
        if (moved == 0) return copied;  // end of the source
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) platform::throwErrno();
        // No kernel copy between these files: read and write through memory instead.
        buffer.resize(count - copied);
        const FileHandle view(platform::UniqueFd(::dup(source)));
        const std::size_t got = readSliceInto(view, static_cast<std::uint64_t>(in), buffer);
        for (std::size_t written = 0; written < got;) {
            const ssize_t put = ::pwrite(destination, buffer.data() + written, got - written, out);
            if (put < 0) {
                if (errno == EINTR) continue;
                platform::throwErrno();
            }
            written += static_cast<std::size_t>(put);
            out += put;
        }
        return copied + got;
    }
    return copied;
}

bool isSameFile(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Reads each file of the new bundle back while it is being written, on a thread of its own,
// and hashes it: only bytes already in place are read, through a descriptor of the very file
// being written, so the digest is of what the file holds, not of what was meant to go in.
// A file is recorded once all its bytes were hashed and it still has its size; one that
// could not be followed is left out, and the staged check hashes it itself.
class ReadBack {
public:
    explicit ReadBack(WrittenDigests& into) : into_(into), thread_([this] { run(); }) {}
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;
    // Leaves whatever is not hashed yet.
    ~ReadBack() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // A new file at `path`, `reader` reading it (or nothing, when it cannot be followed).
    void begin(std::string_view path, platform::UniqueFd reader) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return files_.size() < readBackQueue; });
        files_.emplace_back(path, std::move(reader));
        changed_.notify_all();
    }
    // The current file's bytes before `end` are in place.
    void written(std::uint64_t end) {
        const std::lock_guard lock(mutex_);
        files_.back().writtenEnd = end;
        changed_.notify_all();
    }
    // The current file is complete at `size` bytes.
    void finished(std::uint64_t size) {
        const std::lock_guard lock(mutex_);
        files_.back().size = size;
        changed_.notify_all();
    }
    // Waits until every file handed over has been hashed or left out.
    void drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return files_.empty(); });
    }

private:
    struct File {
        File(std::string_view at, platform::UniqueFd fd) : path(at), reader(std::move(fd)) {}
        std::string_view path;  // the manifest's
        platform::UniqueFd reader;
        std::uint64_t writtenEnd = 0;        // set by the writing thread
        std::optional<std::uint64_t> size;   // likewise, once the file is complete
        std::uint64_t hashed = 0;            // the read-back thread's own
        Sha256 hash;
    };

    [[nodiscard]] bool hashable(const File& file) const { return file.reader && file.hashed < file.writtenEnd; }

    void run() {
        std::vector<std::uint8_t> buffer(readBackBytes);
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return stopping_ || (!files_.empty() && (hashable(files_.front()) || files_.front().size)); });
            if (stopping_) return;
            File& file = files_.front();  // stays put: the writer only appends
            if (hashable(file)) {
                const std::uint64_t from = file.hashed;
                const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(readBackBytes, file.writtenEnd - from));
                lock.unlock();
                hashPiece(file, from, std::span(buffer.data(), count));
                lock.lock();
                continue;
            }
            record(file);
            files_.pop_front();
            changed_.notify_all();
        }
    }

    // Outside the lock: only this thread touches `hashed`, `hash` and `reader` once handed over.
    static void hashPiece(File& file, std::uint64_t from, std::span<std::uint8_t> piece) {
        try {
            const FileHandle view(platform::UniqueFd(::dup(file.reader.get())));
            const std::size_t got = readSliceInto(view, from, piece);
            file.hash.update(std::span<const std::uint8_t>(piece.data(), got));
            file.hashed += got;
            if (got < piece.size()) file.reader.reset();  // shorter than written: not followed
        } catch (const std::system_error&) {
            file.reader.reset();
        }
    }

    void record(File& file) {
        struct stat info {};
        if (!file.reader || file.hashed != *file.size || ::fstat(file.reader.get(), &info) != 0 ||
            static_cast<std::uint64_t>(info.st_size) != *file.size)
            return;
        into_[file.path] = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                            platform::changeTime(info), file.hash.finish()};
    }

    WrittenDigests& into_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<File> files_;
    bool stopping_ = false;
    std::thread thread_;
};

// A reader of the file just created as `out`, reached beneath the bundle without a link and
// proven to be the same file; nothing when it cannot be had.
platform::UniqueFd readerOf(const platform::Directory& bundle, const std::string& path, int out) {
    platform::UniqueFd reader = bundle.openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (reader && !isSameFile(reader.get(), out)) reader.reset();
    return reader;
}

// Digests that more than one file, or one file more than once, is made of.
std::unordered_set<DigestView> sharedChunks(const PatchManifest& manifest) {
    std::unordered_set<DigestView> seen;
    std::unordered_set<DigestView> shared;
    for (const PatchFile& file : manifest.files)
        for (const PatchChunk& chunk : file.chunks)
            if (!seen.insert(chunk.sha256).second) shared.insert(chunk.sha256);
    return shared;
}

// Where the bytes of `chunk` are: where the plan found them, or its object in the cache
// when it is being downloaded; nothing when neither.
std::optional<Slice> pieceOf(const PatchChunk& chunk, const FoundSlices& pieces, const PassAssembly& pass) {
    if (const auto found = pieces.find(chunk.sha256); found != pieces.end()) return found->second;
    if (pass.downloading != nullptr && pass.downloading->contains(chunk.sha256))
        return Slice{FileAt{pass.objectCache, chunk.sha256.text()}, 0};
    return std::nullopt;
}

// The cache object that `file` is exactly, when it may be linked rather than copied.
const PatchChunk* linkableObject(const PatchFile& file, const FoundSlices& pieces, const PassAssembly& pass,
                                 const std::unordered_set<DigestView>& shared) {
    if (!pass.objectCache || file.chunks.size() != 1 || file.chunks.front().bytes != file.bytes) return nullptr;
    const PatchChunk& chunk = file.chunks.front();
    const auto slice = pieceOf(chunk, pieces, pass);
    if (!slice || shared.contains(chunk.sha256)) return nullptr;
    if (slice->file.root != pass.objectCache || slice->offset != 0 || chunk.sha256 != slice->file.path) return nullptr;
    return &chunk;
}

// Links the cache object `chunk` in as `file`. False, with nothing created, when the system
// will not link (another file system, a link limit): the file is then copied instead.
bool linkFile(const PatchFile& file, const PatchChunk& chunk, const platform::Directory& bundle,
              const platform::Directory& cache, ReadBack* readBack) {
    if (!bundle.linkFrom(cache, chunk.sha256.text(), file.path)) {
        const int error = errno;
        if (error == EEXIST || error == ELOOP || error == ENOTDIR) throw PatchError(whyNotCreated(bundle, file.path, error));
        return false;
    }
    // What was linked must still be the object: a regular file of the chunk's size. Its
    // bytes are read back and hashed like any written file's.
    platform::UniqueFd linked = bundle.openFile(file.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (!linked || ::fstat(linked.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != file.bytes)
        throw PatchError(sourceChanged);
    if (::fchmod(linked.get(), static_cast<mode_t>(file.mode)) != 0) throw PatchError(permissionsNotSet);
    if (readBack != nullptr) {
        readBack->begin(file.path, platform::UniqueFd(::dup(linked.get())));
        readBack->written(static_cast<std::uint64_t>(file.bytes));
        readBack->finished(static_cast<std::uint64_t>(file.bytes));
    }
    return true;
}

void writeFile(const PatchFile& file, const platform::Directory& bundle, const FoundSlices& pieces,
               const Baselines& baselines, std::vector<std::uint8_t>& buffer, ReadBack* readBack,
               const PassAssembly& pass) {
    platform::UniqueFd out = createDestination(bundle, file.path);
    const auto baseline = baselines.find(file.path);
    bool cloned = false;
    if (baseline != baselines.end()) {
        try {
            cloned = platform::cloneInto(out.get(), openRegular(baseline->second).descriptor());
        } catch (const PatchError&) {  // an unusable baseline only means the file is written in full
        }
    }

    if (readBack != nullptr) readBack->begin(file.path, readerOf(bundle, file.path, out.get()));
    std::uint64_t offset = 0;
    for (const PatchChunk& chunk : file.chunks) {
        const auto piece = pieceOf(chunk, pieces, pass);
        if (!piece) throw PatchError("Missing an update file.");
        const Slice& slice = *piece;
        const bool alreadyInClone = cloned && slice.file == baseline->second && slice.offset == offset;
        if (!alreadyInClone) {
            if (pass.awaitChunk) pass.awaitChunk(chunk);
            const FileHandle source = openRegular(slice.file);
            const auto wanted = static_cast<std::size_t>(chunk.bytes);
            if (copyRange(source.descriptor(), slice.offset, out.get(), offset, wanted, buffer) < wanted)
                throw PatchError(sourceChanged);
        }
        offset += static_cast<std::uint64_t>(chunk.bytes);
        if (readBack != nullptr) readBack->written(offset);
    }
    if (::ftruncate(out.get(), static_cast<off_t>(file.bytes)) != 0) platform::throwErrno();
    if (::fchmod(out.get(), static_cast<mode_t>(file.mode)) != 0) throw PatchError(permissionsNotSet);
    if (::close(out.release()) != 0) platform::throwErrno();
    if (readBack != nullptr) readBack->finished(static_cast<std::uint64_t>(file.bytes));
}

}  // namespace

void assemble(const PatchManifest& manifest, const std::filesystem::path& app, const FoundSlices& pieces,
              const Baselines& baselines, const BeforeEachFile& beforeEachFile) {
    const platform::Directory stage = platform::Directory::open(app.has_parent_path() ? app.parent_path() : ".");
    assemble(manifest, stage, app.filename().string(), pieces, baselines, beforeEachFile);
}

void assemble(const PatchManifest& manifest, const platform::Directory& stage, std::string_view name,
              const FoundSlices& pieces, const Baselines& baselines, const BeforeEachFile& beforeEachFile,
              const PassAssembly& pass) {
    const platform::Directory bundle = makeBundleDirectory(stage, name);
    for (const std::string* directory : parentsFirst(manifest.directories)) makeGameDirectory(bundle, *directory);
    std::optional<ReadBack> readBack;
    if (pass.written != nullptr) readBack.emplace(*pass.written);
    ReadBack* const readingBack = readBack ? &*readBack : nullptr;
    const auto shared = pass.objectCache ? sharedChunks(manifest) : std::unordered_set<DigestView>{};
    std::vector<std::uint8_t> buffer;
    for (const PatchFile& file : manifest.files) {
        if (beforeEachFile) beforeEachFile(file.path);
        if (const PatchChunk* object = linkableObject(file, pieces, pass, shared)) {
            if (pass.awaitChunk) pass.awaitChunk(*object);
            if (linkFile(file, *object, bundle, *pass.objectCache, readingBack)) continue;
        }
        writeFile(file, bundle, pieces, baselines, buffer, readingBack, pass);
    }
    if (readBack) readBack->drain();
    for (const PatchLink& link : manifest.symlinks) bundle.makeLink(link.path, link.target);
}

}  // namespace tarnwick
