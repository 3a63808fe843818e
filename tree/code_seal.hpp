#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/directory.hpp"
#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "records/public_key.hpp"

namespace tarnwick {

// Where the seal lives inside a bundle, and its size cap.
inline constexpr std::string_view sealDirectory = "Contents/_CodeSignature";
inline constexpr std::string_view sealFile = "Contents/_CodeSignature/CodeSeal";
inline constexpr std::int64_t sealFileLimit = 16'384;

// Files whose content the caller has just proven equal to their listed digests, and whose
// execute bits to their listed modes, so a bundle that was checked moments ago is not read
// or examined a second time. Paths not listed are examined and hashed.
using VerifiedFiles = std::span<const PatchFile>;
// Nothing verified beforehand: every file of the bundle is hashed.
inline constexpr VerifiedFiles hashEveryFile{};

// The SHA-256 of a staged file as read back from the file itself while it was written (see
// assemble), with what identifies the finished file: device, inode and its last change
// (ctime, in nanoseconds). It stands for reading the file again only while that very file,
// unchanged since and at its listed size, is still at its path; an inode number alone could
// be a new file's that reused it.
// The path is a view of the manifest's, which outlives the map: at 30,000 files a copy of
// every path and digest text would cost megabytes at the pass's peak.
struct WrittenDigest {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed = 0;
    Sha256Digest sha256{};
};
using WrittenDigests = std::unordered_map<std::string_view, WrittenDigest>;  // relative path -> digest

// The running launcher's seal key resource, codesign.pub.
std::optional<std::filesystem::path> codesignKeyResource();

// The canonical digest of a bundle's tree, the seal directory left out: one record per
// entry in UTF-8 byte order of its path (directories, regular files with their execute bit
// and SHA-256, links with their text). Throws for any other kind of node.
std::string sealTreeDigest(const std::filesystem::path& bundle, VerifiedFiles verified);
std::string sealTreeDigest(const platform::Directory& bundle, VerifiedFiles verified);

// Stands in for `codesign --verify --deep --strict`: true exactly when the bundle carries a
// seal signed with `sealKey` whose treeSHA256 is the bundle's tree digest now. Never throws.
bool codeSignatureValid(const std::filesystem::path& bundle, VerifiedFiles verified,
                        const PublicKey& sealKey) noexcept;
bool codeSignatureValid(const platform::Directory& bundle, VerifiedFiles verified,
                        const PublicKey& sealKey) noexcept;

}  // namespace tarnwick
