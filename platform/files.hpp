#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

// Throws std::system_error for the current errno, keeping the system's own text.
[[noreturn]] void throwErrno();

// Opens an existing file for reading (following the caller's path as given); platform error on failure.
UniqueFd openForReading(const std::filesystem::path& path);

// `path` with every link, "." and ".." on it resolved (realpath): the absolute path of what
// it names now. Platform error when any part of it is missing.
std::filesystem::path realPath(const std::filesystem::path& path);

// Reads until end of file or until `limit` bytes are held, whichever comes first. Short
// reads are continued, so a file is never cut below `limit` by the kernel's chunking.
std::vector<std::uint8_t> readUpTo(int fd, std::size_t limit);

// Up to `buffer.size()` bytes at `offset`, continuing short reads: fewer only at end of file.
std::size_t readAt(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);

// The text of the symbolic link at `link` itself (platform error if it is none).
std::string linkText(const std::filesystem::path& link);

// Writes all bytes at the descriptor's position, continuing short writes.
void writeAll(int fd, std::span<const std::uint8_t> bytes);

// Replaces `target` with `bytes` so that readers see the old or the new content, never a
// mix: an exclusive temporary file in the same directory, fsync, rename, fsync the directory.
void atomicWrite(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                 unsigned mode = 0644);

}  // namespace tarnwick::platform
