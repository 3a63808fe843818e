#pragma once
#include <filesystem>
#include <optional>

#include "platform/directory.hpp"
#include "records/manifest.hpp"
#include "tree/code_seal.hpp"

namespace tarnwick {

// Proves that the bundle at `root` is exactly what the manifest describes: the same entries
// and nothing else, each of the right kind, links pointing where they should and staying
// inside, files of the right size, mode and content, the game's bundle identifier and a
// valid code seal. The publisher form (publisherCheck) reads each file along its chunk list
// and expects normalised modes; the installed form expects exact modes and hashes files
// whole. Only reads, and only beneath the root's descriptor. `sealKey` defaults to the
// running launcher's codesign.pub.
void verifyPatch(const PatchManifest& manifest, const std::filesystem::path& root, bool publisherCheck,
                 const std::optional<std::filesystem::path>& sealKey = codesignKeyResource());
void verifyPatch(const PatchManifest& manifest, const platform::Directory& root, bool publisherCheck,
                 const std::optional<std::filesystem::path>& sealKey = codesignKeyResource());

// The installed form of verifyPatch for a bundle just staged: every check is the same, but a
// file found in `written` under the same device and inode is compared by that digest instead
// of being read a second time. Any other file is read and hashed as usual.
void verifyStaged(const PatchManifest& manifest, const platform::Directory& root, const WrittenDigests& written,
                  const std::optional<std::filesystem::path>& sealKey);

}  // namespace tarnwick
