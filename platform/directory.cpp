/*
 * Implements Directory by resolving relative paths with openat2 strictly beneath one open
 * descriptor, following links only in resolveInside. It acts on a named entry through its parent's
 * descriptor and the last component, using an *at call. Whole-file writes go to an exclusively
 * created temporary name that is then renamed into place. Trees are removed depth first through
 * descriptors, with links unlinked rather than followed. ScratchDirectory duplicates the root
 * descriptor, creates its directory when built and removes the tree when destroyed.
 */
#include "platform/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>

#include "platform/files.hpp"

namespace tarnwick::platform {

namespace {

// Never through a link, never above the anchor, never through /proc's magic links.
constexpr std::uint64_t strictlyBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// Lookups retried after the kernel reports a racing rename, before the race counts as failure.
constexpr int raceRetries = 1000;
// Links are followed, but only while they stay beneath the anchor.
constexpr std::uint64_t followingInside = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// Returns the new descriptor, or -1 with errno from the last openat2 call. Callers choose the
// resolve flags, and O_CLOEXEC is always added.
int openBeneath(int anchor, std::string_view relative, std::uint64_t flags, std::uint64_t mode,
                std::uint64_t resolve) {
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = resolve;
    // The kernel answers EAGAIN when a rename anywhere on the system raced a lookup that
    // climbs with ".."; it asks the caller to try again.
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, anchor, path.c_str(), &how, sizeof how);
        // EINTR is retried whenever it occurs, and EAGAIN only while attempt is below raceRetries.
        // Because attempt counts every call, an EAGAIN on the 1001st call is returned as -1; any
        // other error returns at once.
        if (fd >= 0 || (errno != EINTR && (errno != EAGAIN || attempt >= raceRetries))) return static_cast<int>(fd);
    }
}

UniqueFd openOrThrow(int anchor, std::string_view relative, std::uint64_t flags, std::uint64_t mode,
                     std::uint64_t resolve) {
    UniqueFd fd(openBeneath(anchor, relative, flags, mode, resolve));
    if (!fd) throwErrno();
    return fd;
}

// The directory that holds the last component of `relative`, as a path-only descriptor.
UniqueFd parentOf(int anchor, std::string_view relative) {
    // With no slash in `relative` the parent part is empty, so the anchor itself is opened and "c"
    // is looked up directly in it.
    return openOrThrow(anchor, splitLast(relative).first, O_PATH | O_DIRECTORY, 0, strictlyBeneath);
}

// A name no other writer picks: twelve random characters from the kernel (one system call,
// where a random_device would open and read a device per name).
std::string temporaryName(std::string_view name) {
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uint8_t entropy[12] = {};
    if (::getrandom(entropy, sizeof entropy, 0) != static_cast<ssize_t>(sizeof entropy)) throwErrno();
    std::string temporary = "." + std::string(name) + ".tmp-";
    // Example: "state" becomes ".state.tmp-" followed by twelve letters or digits, a hidden name
    // in the same directory as the file it will replace.
    for (const std::uint8_t byte : entropy) temporary += alphabet[byte % (sizeof alphabet - 1)];
    return temporary;
}

}  // namespace

std::pair<std::string_view, std::string_view> splitLast(std::string_view relative) noexcept {
    const std::size_t slash = relative.rfind('/');
    // "a/b/c" splits at the last slash into "a/b" and "c"; "c" alone gives an empty parent, which
    // openBeneath treats as the anchor.
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

Directory Directory::open(const std::filesystem::path& path) {
    // Only the last component is refused when it is a link; earlier components of `path` are
    // followed as usual.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throwErrno();
    return Directory(std::move(fd));
}

Directory Directory::subdirectory(std::string_view relative) const {
    return Directory(openOrThrow(descriptor(), relative, O_RDONLY | O_DIRECTORY, 0, strictlyBeneath));
}

UniqueFd Directory::openFile(std::string_view relative, int flags, mode_t mode) const {
    // The mode is passed only with O_CREAT, because openat2 rejects a nonzero mode when nothing is
    // created.
    return UniqueFd(openBeneath(descriptor(), relative, static_cast<std::uint64_t>(flags),
                                (flags & O_CREAT) != 0 ? mode : 0, strictlyBeneath));
}

std::optional<struct stat> Directory::status(std::string_view relative) const noexcept {
    struct stat info {};
    if (relative.empty()) {
        // An empty path stats the anchor itself, since splitting it would leave no name to look
        // up.
        if (::fstat(descriptor(), &info) != 0) return std::nullopt;
        return info;
    }
    const UniqueFd parent(openBeneath(descriptor(), splitLast(relative).first, O_PATH | O_DIRECTORY, 0, strictlyBeneath));
    if (!parent) return std::nullopt;
    const std::string name(splitLast(relative).second);
    // AT_SYMLINK_NOFOLLOW reports a link as itself; only the parent part went through openat2
    // strictly beneath.
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info;
}

std::string Directory::linkText(std::string_view relative) const {
    const UniqueFd parent = parentOf(descriptor(), relative);
    const std::string name(splitLast(relative).second);
    std::string text(PATH_MAX, '\0');
    // readlinkat writes no terminator and returns the byte count, which then sets the string's
    // length.
    const ssize_t length = ::readlinkat(parent.get(), name.c_str(), text.data(), text.size());
    if (length < 0) throwErrno();
    text.resize(static_cast<std::size_t>(length));
    return text;
}

namespace {

// mkdir's mode went through the umask. The new directory is changed through a descriptor
// that refuses a link, so one swapped in meanwhile is never chmodded.
void changeDirectoryMode(const UniqueFd& parent, const std::string& name, mode_t mode) {
    const UniqueFd directory(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory || ::fchmod(directory.get(), mode) != 0) throwErrno();
}

}  // namespace

void Directory::makeDirectory(std::string_view relative, mode_t mode) const {
    const UniqueFd parent = parentOf(descriptor(), relative);
    const std::string name(splitLast(relative).second);
    // mkdirat filters `mode` through the umask (for example, 0755 under umask 027 gives 0750), so
    // the exact mode is set again afterwards.
    if (::mkdirat(parent.get(), name.c_str(), mode) != 0) throwErrno();
    changeDirectoryMode(parent, name, mode);
}

void Directory::createDirectory(std::string_view relative, mode_t mode) const {
    const UniqueFd parent = parentOf(descriptor(), relative);
    if (::mkdirat(parent.get(), std::string(splitLast(relative).second).c_str(), mode) != 0) throwErrno();
}

void Directory::setDirectoryMode(std::string_view relative, mode_t mode) const {
    changeDirectoryMode(parentOf(descriptor(), relative), std::string(splitLast(relative).second), mode);
}

void Directory::makeLink(std::string_view relative, const std::string& target) const {
    const UniqueFd parent = parentOf(descriptor(), relative);
    const std::string name(splitLast(relative).second);
    // symlinkat stores `target` without checking it and fails when any entry already has the name.
    if (::symlinkat(target.c_str(), parent.get(), name.c_str()) != 0) throwErrno();
}

bool Directory::linkFrom(const Directory& source, std::string_view name, std::string_view relative) const {
    if (name.find('/') != std::string_view::npos) {  // a name in `source`, not a path through it
        // A slash is refused before any lookup, leaving errno at EINVAL for the caller.
        errno = EINVAL;
        return false;
    }
    const UniqueFd parent = parentOf(descriptor(), relative);
    const std::string from(name);
    const std::string to(splitLast(relative).second);
    // With flags 0, linkat does not follow `name` when it is a link, so the link itself gets the
    // second name.
    return ::linkat(source.descriptor(), from.c_str(), parent.get(), to.c_str(), 0) == 0;
}

UniqueFd Directory::resolveInside(std::string_view relative) const {
    // Unlike the strictly-beneath lookups, links are followed here; a step above the anchor or
    // through /proc's magic links fails, and that failure throws.
    return openOrThrow(descriptor(), relative, O_PATH, 0, followingInside);
}

void Directory::rename(std::string_view from, std::string_view to) const {
    const UniqueFd fromParent = parentOf(descriptor(), from);
    const UniqueFd toParent = parentOf(descriptor(), to);
    const std::string fromName(splitLast(from).second);
    const std::string toName(splitLast(to).second);
    if (::renameat(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str()) != 0) throwErrno();
}

bool Directory::exchange(std::string_view a, std::string_view b) const noexcept {
    try {
        const UniqueFd aParent = parentOf(descriptor(), a);
        const UniqueFd bParent = parentOf(descriptor(), b);
        const std::string aName(splitLast(a).second);
        const std::string bName(splitLast(b).second);
        return ::renameat2(aParent.get(), aName.c_str(), bParent.get(), bName.c_str(), RENAME_EXCHANGE) == 0;
    } catch (const std::system_error&) {
        // A parent that cannot be opened throws from parentOf; catching it keeps the noexcept
        // promise and reports false, as for a refused exchange.
        return false;
    }
}

std::vector<std::string> Directory::names(std::string_view relative) const {
    UniqueFd fd = openFile(relative, O_RDONLY | O_DIRECTORY);
    if (!fd) throwErrno();
    DIR* stream = ::fdopendir(fd.get());
    // fdopendir takes over the descriptor only when it succeeds; until then, UniqueFd still closes
    // it on failure.
    if (stream == nullptr) throwErrno();
    fd.release();  // now owned by the stream
    const std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, &::closedir);
    std::vector<std::string> found;
    while (true) {
        // readdir returns null both at the end and on error; clearing errno first is the only way
        // to tell them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) throwErrno();
            return found;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") found.emplace_back(name);
    }
}

namespace {

// Empties the directory open as `directory`, depth first, through descriptors only.
bool emptyDirectory(int directory) noexcept {
    // Owner access first: a directory without write or search permission cannot be emptied.
    ::fchmod(directory, S_IRWXU);
    // The listing uses a copy, because closedir closes the descriptor it was given, and
    // `directory` is still needed for unlinkat.
    const int listing = ::dup(directory);
    if (listing < 0) return false;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        ::close(listing);
        return false;
    }
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.emplace_back(name);
    }
    ::closedir(stream);
    bool removed = true;
    for (const std::string& name : entries) {
        // Each entry is first unlinked as a file, which also removes a link without following it;
        // a directory fails here and is emptied below.
        if (::unlinkat(directory, name.c_str(), 0) == 0) continue;
        // O_NOFOLLOW: if the entry was replaced by a link meanwhile, openat fails instead of
        // descending through it.
        const UniqueFd child(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child || !emptyDirectory(child.get()) || ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0)
            removed = false;
    }
    return removed;
}

}  // namespace

bool Directory::removeTree(std::string_view relative) const noexcept {
    try {
        const UniqueFd parent = parentOf(descriptor(), relative);
        const std::string name(splitLast(relative).second);
        // A file or link is removed at once; only when unlinkat fails is the name opened as a
        // directory to be emptied.
        if (::unlinkat(parent.get(), name.c_str(), 0) == 0) return true;
        const UniqueFd directory(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory) return false;
        const bool emptied = emptyDirectory(directory.get());
        // rmdir is tried regardless, and true needs both it and a complete emptying.
        return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 && emptied;
    } catch (const std::system_error&) {
        return false;
    }
}

std::optional<std::int64_t> Directory::creationTime(std::string_view relative) const noexcept {
    try {
        const UniqueFd parent = parentOf(descriptor(), relative);
        const std::string name(splitLast(relative).second);
        struct statx info {};
        if (::statx(parent.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0)
            return std::nullopt;
        // stx_mask tells whether the file system supplied a birth time; otherwise the modification
        // time is used.
        const statx_timestamp& when = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_mtime;
        // The result is in nanoseconds since the epoch: 5 s and 250 ns give 5000000250.
        return when.tv_sec * 1'000'000'000LL + when.tv_nsec;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void Directory::writeAtomically(std::string_view name, std::span<const std::uint8_t> bytes, mode_t mode,
                                Durability durability) const {
    writeAtomically(name, [bytes](int fd) { writeAll(fd, bytes); }, mode, durability);
}

void Directory::writeAtomically(std::string_view name, const ContentWriter& write, mode_t mode,
                                Durability durability) const {
    const bool synced = durability == Durability::synced;
    std::string temporary;
    UniqueFd fd;
    // Attempts are numbered 0 through 9, so an EEXIST collision picks a new name up to ten times
    // in all; any other error throws at once.
    for (int attempt = 0; !fd; ++attempt) {
        temporary = temporaryName(name);
        fd = openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (!fd && (errno != EEXIST || attempt > 8)) throwErrno();
    }
    // From here on, any failure, including `write` throwing, unlinks the temporary before
    // rethrowing, so `name` keeps its old content.
    try {
        // The creation mode went through the umask; the caller asked for this exact mode.
        if (::fchmod(fd.get(), mode) != 0) throwErrno();
        write(fd.get());
        if (synced && ::fsync(fd.get()) != 0) throwErrno();
        fd.reset();
        if (::renameat(descriptor(), temporary.c_str(), descriptor(), std::string(name).c_str()) != 0) throwErrno();
    } catch (...) {
        ::unlinkat(descriptor(), temporary.c_str(), 0);
        throw;
    }
    if (synced) sync();
}

UniqueFd Directory::unnamedFile(mode_t mode) const {
    // O_EXCL: the file can never be given a name later either.
    UniqueFd fd(::openat(descriptor(), ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, mode));
    if (!fd) throwErrno();
    return fd;
}

namespace {

UniqueFd duplicateDescriptor(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) throwErrno();
    return copy;
}

}  // namespace

ScratchDirectory::ScratchDirectory(const Directory& root, std::string relative)
    : root_(duplicateDescriptor(root.descriptor())), relative_(std::move(relative)) {
    // makeDirectory fails when `relative` already exists, so the constructor throws; since its
    // destructor then never runs, an existing directory is never removed.
    root_.makeDirectory(relative_, S_IRWXU);
}

// The result is dropped, because a destructor has no way to report it, and whatever remains is
// left behind.
ScratchDirectory::~ScratchDirectory() { (void)root_.removeTree(relative_); }

void Directory::sync() const {
    if (::fsync(descriptor()) != 0) throwErrno();
}

}  // namespace tarnwick::platform
