#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/directory.hpp"
#include "platform/secret_buffer.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick::publish {

// What the tools publish is served as it is: readable by everyone, written by the owner.
inline constexpr mode_t publishedFolderMode = 0755;
inline constexpr mode_t publishedFileMode = 0644;

// Files the tools are given (keys, payloads, archives, published manifests) are opened the
// way the launcher opens its own: a regular file only, never through a link as the last
// component, and without blocking on a FIFO or a device, so a hostile name fails at once.
// Every refusal names the file in its printable form.
FileHandle openInput(const std::filesystem::path& path);
// `name` beneath the open folder `folder`, never through a link; `shownAs` names it in a refusal.
FileHandle openInput(const platform::Directory& folder, std::string_view name, const std::filesystem::path& shownAs);

// The whole content of an opened input; one of more than `limit` bytes is refused.
std::vector<std::uint8_t> readInput(const FileHandle& file, std::size_t limit, const std::filesystem::path& shownAs);
// The same into a buffer that is wiped when it goes away; its capacity is the limit.
void readSecretInput(const FileHandle& file, platform::SecretBuffer& into, const std::filesystem::path& shownAs);

// A folder named on the command line, opened once; a link in its place is refused.
platform::Directory openFolder(const std::filesystem::path& path);
// The same for a folder the tool writes into, created (with its parents) when it is absent.
platform::Directory outputFolder(const std::filesystem::path& path);

// Replaces the file `path` atomically (flushed) with `bytes`, mode 0644.
void writeOutput(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// "<printable path> <why>", the form of every refusal that concerns a named file or folder.
std::runtime_error refusalNaming(const std::filesystem::path& shownAs, std::string_view why);

}  // namespace tarnwick::publish
