#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/directory.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick {

enum class NodeType { regular, directory, link, other };

// What lstat says about a path itself: its kind, st_size and the low twelve mode bits.
struct Node {
    NodeType type = NodeType::other;
    std::int64_t size = 0;
    unsigned mode = 0;
};

// An open, read-only regular file; the descriptor is closed when the handle goes away.
class FileHandle {
public:
    explicit FileHandle(platform::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    [[nodiscard]] int descriptor() const noexcept { return fd_.get(); }

private:
    platform::UniqueFd fd_;
};

using TreeMap = std::unordered_map<std::string, NodeType>;

// A file reached through an open directory: `path` is resolved beneath `root` without
// following links, so where it is read from cannot be redirected once the root is open.
// Two values are the same file when they share the root object and the path.
struct FileAt {
    std::shared_ptr<const platform::Directory> root;
    std::string path;

    // The file `file` through its parent directory (the whole path is resolved here, once).
    static FileAt of(const std::filesystem::path& file);
    friend bool operator==(const FileAt&, const FileAt&) = default;
};

inline constexpr std::size_t defaultTreeLimit = 32'768;

// Absent when the path cannot be examined; never follows a link. The second form
// examines `relative` beneath an open root.
std::optional<Node> node(const std::filesystem::path& path) noexcept;
std::optional<Node> node(const platform::Directory& root, std::string_view relative) noexcept;

// Opens a regular file without following a link and without blocking on a FIFO or device.
FileHandle openRegular(const std::filesystem::path& path);
FileHandle openRegular(const platform::Directory& root, std::string_view relative);
FileHandle openRegular(const FileAt& file);

// Whatever is at `relative` beneath `root`, opened for reading once without following a link
// or blocking on a FIFO or device, so what is then learnt of it comes from the descriptor:
// nothing when no entry can be opened there (missing, a link, or a path through something
// that is not a directory); "Could not read a game file." when one is there but unreadable.
std::optional<platform::UniqueFd> openEntry(const platform::Directory& root, std::string_view relative);

// Up to `count` bytes at `offset`: exactly `count` unless end of file comes first.
std::vector<std::uint8_t> readSlice(const FileHandle& handle, std::uint64_t offset, std::size_t count);
// The same into caller-owned memory; returns how many bytes were read.
std::size_t readSliceInto(const FileHandle& handle, std::uint64_t offset, std::span<std::uint8_t> buffer);

// SHA-256 of the whole file as digest text, streamed in bounded reads.
std::string fileDigest(const std::filesystem::path& path);
std::string fileDigest(const FileHandle& handle);
// The same for a file whose size the caller has just taken from its descriptor: the size
// only fits the reads to the file; every byte up to the end of the file is hashed.
std::string fileDigest(const FileHandle& handle, std::int64_t size);

// Opens the directory a tree walk or a bundle check starts from; anything but a real
// directory (a link to one included) is "Invalid game directory.".
platform::Directory openRoot(const std::filesystem::path& root);

// Every entry below `root` (relative path to kind), links recorded but never entered. The
// path form opens the root (refusing a link) and walks it as the second form does.
TreeMap tree(const std::filesystem::path& root, std::size_t limit = defaultTreeLimit);
TreeMap tree(const platform::Directory& root, std::size_t limit = defaultTreeLimit);

// Makes sure `path` is a real directory, creating it (mode 0700, parent must exist) if absent.
// The second form makes sure of `relative` beneath an open root.
void privateDirectory(const std::filesystem::path& path);
void privateDirectory(const platform::Directory& root, std::string_view relative);

}  // namespace tarnwick
