#include "update/assembly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/clone.hpp"
#include "platform/directory.hpp"
#include "platform/files.hpp"
#include "records/patch_error.hpp"
#include "tree/file_nodes.hpp"
#include "wire/modes.hpp"

namespace tarnwick {

namespace {

constexpr mode_t newFileMode = 0600;
constexpr const char* couldNotCreate = "Could not create a game file. Check the available disk space.";
constexpr const char* unexpectedType = "Unexpected game file type.";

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

void writeFile(const PatchFile& file, const platform::Directory& bundle, const FoundSlices& pieces,
               const Baselines& baselines, std::vector<std::uint8_t>& buffer) {
    platform::UniqueFd out = createDestination(bundle, file.path);
    const auto baseline = baselines.find(file.path);
    bool cloned = false;
    if (baseline != baselines.end()) {
        try {
            cloned = platform::cloneInto(out.get(), openRegular(baseline->second).descriptor());
        } catch (const PatchError&) {  // an unusable baseline only means the file is written in full
        }
    }

    std::uint64_t offset = 0;
    for (const PatchChunk& chunk : file.chunks) {
        const auto piece = pieces.find(chunk.sha256);
        if (piece == pieces.end()) throw PatchError("Missing an update file.");
        const Slice& slice = piece->second;
        const bool alreadyInClone = cloned && slice.url == baseline->second && slice.offset == offset;
        if (!alreadyInClone) {
            const FileHandle source = openRegular(slice.url);
            const auto wanted = static_cast<std::size_t>(chunk.bytes);
            if (copyRange(source.descriptor(), slice.offset, out.get(), offset, wanted, buffer) < wanted)
                throw PatchError("A source file changed during the update. Try again.");
        }
        offset += static_cast<std::uint64_t>(chunk.bytes);
    }
    if (::ftruncate(out.get(), static_cast<off_t>(file.bytes)) != 0) platform::throwErrno();
    if (::fchmod(out.get(), static_cast<mode_t>(file.mode)) != 0) throw PatchError("Could not set game file permissions.");
    if (::close(out.release()) != 0) platform::throwErrno();
}

}  // namespace

void assemble(const PatchManifest& manifest, const std::filesystem::path& app, const FoundSlices& pieces,
              const Baselines& baselines, const BeforeEachFile& beforeEachFile) {
    const platform::Directory stage = platform::Directory::open(app.has_parent_path() ? app.parent_path() : ".");
    assemble(manifest, stage, app.filename().string(), pieces, baselines, beforeEachFile);
}

void assemble(const PatchManifest& manifest, const platform::Directory& stage, std::string_view name,
              const FoundSlices& pieces, const Baselines& baselines, const BeforeEachFile& beforeEachFile) {
    const platform::Directory bundle = makeBundleDirectory(stage, name);
    for (const std::string* directory : parentsFirst(manifest.directories)) makeGameDirectory(bundle, *directory);
    std::vector<std::uint8_t> buffer;
    for (const PatchFile& file : manifest.files) {
        if (beforeEachFile) beforeEachFile(file.path);
        writeFile(file, bundle, pieces, baselines, buffer);
    }
    for (const PatchLink& link : manifest.symlinks) bundle.makeLink(link.path, link.target);
}

}  // namespace tarnwick
