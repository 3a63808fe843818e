#pragma once
#include <filesystem>
#include <optional>

#include "platform/directory.hpp"
#include "records/manifest.hpp"
#include "tree/code_seal.hpp"

namespace tarnwick {

// Which check of a bundle: the installed form expects exact modes and hashes each file whole;
// the published form (a bundle the publisher exported) reads each file along its chunk list
// and expects normalised modes.
enum class BundleForm { installed, published };

// Proves that the bundle at `root` is exactly what the manifest describes: the same entries
// and nothing else, each of the right kind, links pointing where they should and staying
// inside, files of the right size, mode and content, the game's bundle identifier and a
// valid code seal under `sealKey`, in the given form. Only reads, and only beneath the root's
// descriptor.
void verifyPatch(const PatchManifest& manifest, const std::filesystem::path& root, BundleForm form,
                 const PublicKey& sealKey);
void verifyPatch(const PatchManifest& manifest, const platform::Directory& root, BundleForm form,
                 const PublicKey& sealKey);

}  // namespace tarnwick
