#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

// An open directory that anchors every access below it. A relative path given to a member
// ("Contents/MacOS/Game") is resolved by the kernel strictly beneath this directory and
// never through a symbolic link, so a component swapped for a link, or a directory moved
// in from elsewhere, cannot redirect a read or a write. Only the path given to open() is
// resolved as a whole path, once. Failures are the system's own errors.
class Directory {
public:
    explicit Directory(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

    // Opens `path` as a directory; a link as its last component is refused.
    static Directory open(const std::filesystem::path& path);

    [[nodiscard]] int descriptor() const noexcept { return fd_.get(); }

    // The directory at `relative` (an empty path is this directory again).
    [[nodiscard]] Directory subdirectory(std::string_view relative) const;

    // openat2 beneath this directory without following links; `flags` may create a file
    // (O_CREAT | O_EXCL then also refuses a link or anything else already there).
    [[nodiscard]] UniqueFd openFile(std::string_view relative, int flags, mode_t mode = 0) const;

    // What lstat says of the entry itself; absent when it cannot be examined.
    [[nodiscard]] std::optional<struct stat> status(std::string_view relative) const noexcept;

    // The text of the link at `relative` itself.
    [[nodiscard]] std::string linkText(std::string_view relative) const;

    // Creates the directory `relative` with exactly `mode` (not filtered by the umask).
    void makeDirectory(std::string_view relative, mode_t mode) const;
    // The two steps of makeDirectory, for a caller that tells their failures apart: the
    // directory created with `mode` as the umask leaves it, then given exactly `mode`
    // through a descriptor that refuses a link, so an entry swapped in meanwhile is never
    // changed.
    void createDirectory(std::string_view relative, mode_t mode) const;
    void setDirectoryMode(std::string_view relative, mode_t mode) const;

    // Creates a link at `relative` holding `target` unchanged.
    void makeLink(std::string_view relative, const std::string& target) const;

    // Gives the file `name` of `source` (directly in it, itself never followed) a second
    // name, `relative` beneath this directory, created exclusively. False, with errno set,
    // when the system refuses (another file system, an entry already there).
    [[nodiscard]] bool linkFrom(const Directory& source, std::string_view name, std::string_view relative) const;

    // Follows links inside this directory to what `relative` names, refusing any step that
    // leaves it (an absolute link, or ".." above this directory). An O_PATH descriptor.
    [[nodiscard]] UniqueFd resolveInside(std::string_view relative) const;

    // Renames `from` to `to` (both beneath this directory), replacing `to`.
    void rename(std::string_view from, std::string_view to) const;

    // Swaps what `a` and `b` name, in one step: neither is ever missing. False when the
    // system refuses (for example when one of them is missing).
    [[nodiscard]] bool exchange(std::string_view a, std::string_view b) const noexcept;

    // The names in the directory `relative` (not "." and ".."), in the order listed.
    [[nodiscard]] std::vector<std::string> names(std::string_view relative = {}) const;

    // Removes `relative` and, for a directory, everything in it, never following a link
    // (a link is removed itself). False when anything could not be removed.
    bool removeTree(std::string_view relative) const noexcept;

    // When `relative` itself was created, or last modified where the file system keeps no
    // creation time; absent when it cannot be examined.
    [[nodiscard]] std::optional<std::int64_t> creationTime(std::string_view relative) const noexcept;

    // Replaces the file `name` (directly in this directory) so that readers see the old or
    // the new content, never a mix: an exclusive temporary file beside it, then a rename.
    // `Durability::synced` also flushes the file before the rename and the directory after
    // it, so the new content survives a power loss; a cache whose entries are verified
    // before every use can do without.
    enum class Durability { synced, cached };
    void writeAtomically(std::string_view name, std::span<const std::uint8_t> bytes, mode_t mode,
                         Durability durability = Durability::synced) const;
    // The same with content that `write` puts into the descriptor it is given; when `write`
    // throws, the file keeps its old content.
    using ContentWriter = std::function<void(int fd)>;
    void writeAtomically(std::string_view name, const ContentWriter& write, mode_t mode,
                         Durability durability = Durability::synced) const;

    // A new file in this directory's file system that has no name and can never be given
    // one: it is gone with its descriptor however the process ends. Read and write, `mode`.
    // Fails where the file system has no such files.
    [[nodiscard]] UniqueFd unnamedFile(mode_t mode) const;

    // Flushes this directory's entries to disk.
    void sync() const;

private:
    UniqueFd fd_;
};

// A directory below a root that exists for one piece of work: made (owner-only) when the
// owner is created and removed with everything in it on every way out; what cannot be
// removed is left for a later clean-up.
class ScratchDirectory {
public:
    // Keeps a descriptor of its own for `root`, so the caller's Directory may go first.
    ScratchDirectory(const Directory& root, std::string relative);
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();

    [[nodiscard]] const std::string& relative() const noexcept { return relative_; }

private:
    Directory root_;
    std::string relative_;
};

// The parent part and the last component of a relative path ("a/b/c" -> "a/b", "c").
std::pair<std::string_view, std::string_view> splitLast(std::string_view relative) noexcept;

}  // namespace tarnwick::platform
