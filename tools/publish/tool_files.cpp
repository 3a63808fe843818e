#include "tools/publish/tool_files.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "records/patch_error.hpp"
#include "records/printable.hpp"

namespace tarnwick::publish {

namespace {

// Reads of a secret pass through this much stack, wiped on every way out.
struct WipedChunk {
    std::array<char, 4'096> bytes{};
    WipedChunk() = default;
    WipedChunk(const WipedChunk&) = delete;
    WipedChunk& operator=(const WipedChunk&) = delete;
    ~WipedChunk() { platform::wipe(bytes.data(), bytes.size()); }
};

// Why a file could not be opened as a regular one, from what lstat says of it now.
std::string_view whyNotOpened(const std::optional<Node>& found) {
    if (!found) return "does not exist or cannot be examined";
    switch (found->type) {
        case NodeType::link: return "is a symbolic link, which is never followed";
        case NodeType::directory: return "is a directory, not a file";
        case NodeType::other: return "is not a regular file (a FIFO, socket or device is refused)";
        case NodeType::regular: break;
    }
    return "could not be opened for reading";
}

}  // namespace

std::runtime_error refusalNaming(const std::filesystem::path& shownAs, std::string_view why) {
    return std::runtime_error(printableName(shownAs.string()) + " " + std::string(why));
}

FileHandle openInput(const std::filesystem::path& path) {
    try {
        return openRegular(path);
    } catch (const PatchError&) {
        throw refusalNaming(path, whyNotOpened(node(path)));
    }
}

FileHandle openInput(const platform::Directory& folder, std::string_view name, const std::filesystem::path& shownAs) {
    try {
        return openRegular(folder, name);
    } catch (const PatchError&) {
        throw refusalNaming(shownAs, whyNotOpened(node(folder, name)));
    }
}

std::vector<std::uint8_t> readInput(const FileHandle& file, std::size_t limit, const std::filesystem::path& shownAs) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::readUpTo(file.descriptor(), limit + 1);
    } catch (const std::system_error&) {
        throw refusalNaming(shownAs, "could not be read");
    }
    if (bytes.size() > limit) throw refusalNaming(shownAs, "is larger than " + std::to_string(limit) + " bytes");
    return bytes;
}

void readSecretInput(const FileHandle& file, platform::SecretBuffer& into, const std::filesystem::path& shownAs) {
    WipedChunk chunk;
    while (true) {
        const ssize_t got = ::read(file.descriptor(), chunk.bytes.data(), chunk.bytes.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw refusalNaming(shownAs, "could not be read");
        if (got == 0) return;
        if (!into.append(std::string_view(chunk.bytes.data(), static_cast<std::size_t>(got))))
            throw refusalNaming(shownAs, "is larger than " + std::to_string(into.capacity()) + " bytes");
    }
}

platform::Directory openFolder(const std::filesystem::path& path) {
    const auto found = node(path);
    if (!found) throw refusalNaming(path, "does not exist or cannot be examined");
    if (found->type == NodeType::link) throw refusalNaming(path, "is a symbolic link, which is never followed");
    if (found->type != NodeType::directory) throw refusalNaming(path, "is not a folder");
    try {
        return platform::Directory::open(path);
    } catch (const std::system_error&) {
        throw refusalNaming(path, "could not be opened");
    }
}

platform::Directory outputFolder(const std::filesystem::path& path) {
    if (!node(path)) {
        std::error_code failure;
        std::filesystem::create_directories(path, failure);
        if (failure) throw refusalNaming(path, "could not be created");
    }
    return openFolder(path);
}

void writeOutput(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    try {
        platform::atomicWrite(path, bytes, publishedFileMode);
    } catch (const std::system_error&) {
        throw refusalNaming(path, "could not be written");
    }
}

}  // namespace tarnwick::publish
