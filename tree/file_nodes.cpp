#include "tree/file_nodes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/files.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"

namespace tarnwick {

namespace {

// Memory stays bounded whatever the file size; smaller reads measured no faster here.
constexpr std::size_t digestReadBytes = 2'097'152;
constexpr unsigned modeBits = 07777;
constexpr mode_t privateDirectoryMode = 0700;

NodeType classify(mode_t mode) noexcept {
    switch (mode & S_IFMT) {
        case S_IFDIR: return NodeType::directory;
        case S_IFREG: return NodeType::regular;
        case S_IFLNK: return NodeType::link;
        default: return NodeType::other;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Lists a directory of the walk, reached beneath the root without following a link.
DirStream openListing(const platform::Directory& root, std::string_view relative) {
    platform::UniqueFd fd = root.openFile(relative, O_RDONLY | O_DIRECTORY);
    if (!fd) platform::throwErrno();
    DirStream stream(::fdopendir(fd.get()));
    if (!stream) platform::throwErrno();
    fd.release();  // now owned by the stream
    return stream;
}

Node describe(const struct stat& info) noexcept {
    return Node{classify(info.st_mode), static_cast<std::int64_t>(info.st_size),
                static_cast<unsigned>(info.st_mode) & modeBits};
}

FileHandle regularOrThrow(platform::UniqueFd fd) {
    if (!fd) throw PatchError("Could not read a game file.");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw PatchError("Unexpected game file type.");
    return FileHandle(std::move(fd));
}

constexpr int readRegularFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

std::optional<platform::UniqueFd> openEntry(const platform::Directory& root, std::string_view relative) {
    platform::UniqueFd fd = root.openFile(relative, readRegularFlags);
    if (fd) return fd;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    throw PatchError("Could not read a game file.");
}

FileAt FileAt::of(const std::filesystem::path& file) {
    const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : ".";
    return {std::make_shared<const platform::Directory>(platform::Directory::open(parent)), file.filename().string()};
}

std::optional<Node> node(const std::filesystem::path& path) noexcept {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return describe(info);
}

std::optional<Node> node(const platform::Directory& root, std::string_view relative) noexcept {
    const auto info = root.status(relative);
    if (!info) return std::nullopt;
    return describe(*info);
}

FileHandle openRegular(const std::filesystem::path& path) {
    return regularOrThrow(platform::UniqueFd(::open(path.c_str(), readRegularFlags)));
}

FileHandle openRegular(const platform::Directory& root, std::string_view relative) {
    return regularOrThrow(root.openFile(relative, readRegularFlags));
}

FileHandle openRegular(const FileAt& file) { return openRegular(*file.root, file.path); }

std::size_t readSliceInto(const FileHandle& handle, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    return platform::readAt(handle.descriptor(), offset, buffer);
}

std::vector<std::uint8_t> readSlice(const FileHandle& handle, std::uint64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    bytes.resize(readSliceInto(handle, offset, bytes));
    return bytes;
}

std::string fileDigest(const std::filesystem::path& path) { return fileDigest(openRegular(path)); }

std::string fileDigest(const FileHandle& handle) {
    struct stat info {};
    const bool sized = ::fstat(handle.descriptor(), &info) == 0 && info.st_size >= 0;
    return fileDigest(handle, sized ? info.st_size : static_cast<std::int64_t>(digestReadBytes));
}

std::string fileDigest(const FileHandle& handle, std::int64_t size) {
    // A small file gets a small buffer; one spare byte lets the first read reach end of file.
    const std::size_t bufferBytes = std::min(digestReadBytes, static_cast<std::size_t>(std::max<std::int64_t>(size, 0)) + 1);
    // Read-ahead advice matters only to a file that takes more than one read.
    if (bufferBytes == digestReadBytes) ::posix_fadvise(handle.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bufferBytes]);
    Sha256 hash;
    while (true) {
        const ssize_t got = ::read(handle.descriptor(), buffer.get(), bufferBytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            platform::throwErrno();
        }
        if (got == 0) break;
        hash.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(got)));
    }
    return digestString(hash.finish());
}

platform::Directory openRoot(const std::filesystem::path& root) {
    const auto rootNode = node(root);
    if (!rootNode || rootNode->type != NodeType::directory) throw PatchError("Invalid game directory.");
    return platform::Directory::open(root);
}

TreeMap tree(const std::filesystem::path& root, std::size_t limit) { return tree(openRoot(root), limit); }

TreeMap tree(const platform::Directory& root, std::size_t limit) {
    TreeMap entries;
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        const DirStream stream = openListing(root, relative);
        const int dirFd = ::dirfd(stream.get());
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(stream.get());
            if (entry == nullptr) {
                if (errno != 0) platform::throwErrno();
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                throw PatchError("The installed bundle contains unexpected files.");
            if (entries.size() >= limit) throw PatchError("The installed bundle contains unexpected files.");
            std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            const NodeType type = classify(info.st_mode);
            if (type == NodeType::directory) pending.push_back(path);
            entries.emplace(std::move(path), type);
        }
    }
    return entries;
}

void privateDirectory(const std::filesystem::path& path) {
    const auto existing = node(path);
    if (existing && existing->type == NodeType::directory) return;
    if (existing) throw PatchError("The update folder is unavailable.");
    if (::mkdir(path.c_str(), privateDirectoryMode) != 0) platform::throwErrno();
    // mkdir's mode went through the umask; the folder must be owner-only whatever it is.
    // Through a no-follow descriptor, so a link swapped in meanwhile is not chmodded.
    const platform::UniqueFd created(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!created || ::fchmod(created.get(), privateDirectoryMode) != 0) platform::throwErrno();
}

void privateDirectory(const platform::Directory& root, std::string_view relative) {
    const auto existing = node(root, relative);
    if (existing && existing->type == NodeType::directory) return;
    if (existing) throw PatchError("The update folder is unavailable.");
    root.makeDirectory(relative, privateDirectoryMode);
}

}  // namespace tarnwick
