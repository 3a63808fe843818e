/*
 * Wrappers over POSIX file calls that turn a failed call into std::system_error through
 * throwErrno. The read and write loops retry EINTR and continue short transfers until done.
 * atomicWrite leaves the work to Directory::writeAtomically on the target's parent.
 */
#include "platform/files.hpp"

#include "platform/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace tarnwick::platform {

void throwErrno() { throw std::system_error(errno, std::system_category()); }

UniqueFd openForReading(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throwErrno();
    return fd;
}

std::filesystem::path realPath(const std::filesystem::path& path) {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) throwErrno();
    return resolved.get();
}

std::vector<std::uint8_t> readUpTo(int fd, std::size_t limit) {
    std::vector<std::uint8_t> bytes;
    // One allocation for a file of known size (one byte more shows that it grew), so a large
    // record is never held twice while a growing buffer moves.
    struct stat info {};
    // Only a regular file's size sizes the reservation; a pipe, or a failed fstat, grows in steps
    // instead. E.g. a 10-byte file with a limit of 100 reserves 11.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0)
        bytes.reserve(std::min(limit, static_cast<std::size_t>(info.st_size) + 1));
    constexpr std::size_t step = 1 << 20;
    while (bytes.size() < limit) {
        const std::size_t held = bytes.size();
        // Fills reserved capacity first; once that is used up, each read adds at most one 1 MiB
        // step.
        const std::size_t room = bytes.capacity() > held ? bytes.capacity() - held : step;
        const std::size_t want = std::min({step, limit - held, room});
        bytes.resize(held + want);
        const ssize_t got = ::read(fd, bytes.data() + held, want);
        if (got < 0) {
            if (errno == EINTR) {
                // Drops the unread tail so the retry starts from the same size.
                bytes.resize(held);
                continue;
            }
            throwErrno();
        }
        bytes.resize(held + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    return bytes;
}

std::size_t readAt(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::size_t gathered = 0;
    while (gathered < buffer.size()) {
        const ssize_t got =
            ::pread(fd, buffer.data() + gathered, buffer.size() - gathered, static_cast<off_t>(offset + gathered));
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        if (got == 0) break;
        gathered += static_cast<std::size_t>(got);
    }
    return gathered;
}

std::string linkText(const std::filesystem::path& link) {
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
    if (length < 0) throwErrno();
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        // Moves past the bytes the kernel took, so a short write continues with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
}

void atomicWrite(const std::filesystem::path& target, std::span<const std::uint8_t> bytes, unsigned mode) {
    // A bare filename has no parent path, so it is opened in the current directory.
    const Directory directory = Directory::open(target.has_parent_path() ? target.parent_path() : ".");
    directory.writeAtomically(target.filename().string(), bytes, static_cast<mode_t>(mode));
}

}  // namespace tarnwick::platform
