#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/directory.hpp"
#include "records/public_key.hpp"

namespace tarnwick {

// Where the seal lives inside a bundle, and its size cap.
inline constexpr std::string_view sealDirectory = "Contents/_CodeSignature";
inline constexpr std::string_view sealFile = "Contents/_CodeSignature/CodeSeal";
inline constexpr std::int64_t sealFileLimit = 16'384;

// File digests the caller has just verified (relative path to digest text), so a bundle
// that was hashed moments ago is not read a second time. Paths not listed are hashed.
using KnownFileDigests = std::unordered_map<std::string, std::string>;
// Nothing verified beforehand: every file of the bundle is hashed.
inline const KnownFileDigests hashEveryFile;

// The running launcher's seal key resource, codesign.pub.
std::optional<std::filesystem::path> codesignKeyResource();

// The canonical digest of a bundle's tree, the seal directory left out: one record per
// entry in UTF-8 byte order of its path (directories, regular files with their execute bit
// and SHA-256, links with their text). Throws for any other kind of node.
std::string sealTreeDigest(const std::filesystem::path& bundle, const KnownFileDigests& known);
std::string sealTreeDigest(const platform::Directory& bundle, const KnownFileDigests& known);

// Stands in for `codesign --verify --deep --strict`: true exactly when the bundle carries a
// seal signed with `sealKey` whose treeSHA256 is the bundle's tree digest now. Never throws.
bool codeSignatureValid(const std::filesystem::path& bundle, const KnownFileDigests& known,
                        const PublicKey& sealKey) noexcept;
bool codeSignatureValid(const platform::Directory& bundle, const KnownFileDigests& known,
                        const PublicKey& sealKey) noexcept;

}  // namespace tarnwick
