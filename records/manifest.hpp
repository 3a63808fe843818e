#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/digest.hpp"
#include "records/envelope.hpp"

namespace tarnwick {

struct PatchChunk {
    ManifestDigest sha256;
    std::int64_t bytes = 0;
};

struct PatchFile {
    std::string path;
    std::int64_t mode = 0;
    std::int64_t bytes = 0;
    ManifestDigest sha256;
    std::vector<PatchChunk> chunks;
};

struct PatchLink {
    std::string path;
    std::string target;
};

// Caps on what one signed manifest may describe; they bound every later loop and allocation.
struct ManifestLimits {
    static constexpr std::int64_t maxEntries = 32'768;
    static constexpr std::int64_t maxChunks = 65'536;
    static constexpr std::int64_t maxTotalBytes = 12'000'000'000;
    static constexpr std::int64_t maxChunkBytes = 2'097'152;
    static constexpr std::size_t maxPathBytes = 1'024;
    static constexpr std::size_t maxComponents = 48;
    static constexpr std::size_t maxComponentBytes = 255;
    static constexpr std::size_t maxVersionBytes = 100;
};

// The first broken layout rule: which rule, and the entry path it concerns (empty for
// rules about the whole manifest). Users are never told; the publisher tool is.
struct LayoutViolation {
    std::string rule;
    std::string path;
};

class PatchManifest;

struct ReadManifest;

class PatchManifest {
public:
    std::string launcherRevision;
    std::int64_t schema = 0;
    std::string platform;
    std::string channel;
    std::string version;
    std::int64_t sequence = 0;
    std::vector<PatchFile> files;
    std::vector<std::string> directories;
    std::vector<PatchLink> symlinks;

    // Verifies the envelope, decodes and validates the manifest; identity is the digest
    // text of the signed payload bytes.
    static ReadManifest read(std::span<const std::uint8_t> data,
                             const PublicKey& key);
    // The same for an envelope the caller gives up: the payload is decoded over its bytes,
    // so a large record is not held twice while its manifest is built.
    static ReadManifest read(std::vector<std::uint8_t>&& data, const PublicKey& key);
    // Decodes a payload (no signature involved); JSON failures keep the reader's text. With
    // `stopAtCaps`, more entries or chunks than a valid manifest may hold are refused with
    // the layout message the moment the count passes the cap.
    static PatchManifest decode(std::span<const std::uint8_t> payload, bool stopAtCaps = false);

    // Throws PatchError("The update contains an unsupported file layout.") on the first broken rule.
    void validate() const;
    [[nodiscard]] std::optional<LayoutViolation> layoutViolation() const;

    [[nodiscard]] std::int64_t totalBytes() const noexcept;
};

struct ReadManifest {
    PatchManifest manifest;
    std::string identity;
};

}  // namespace tarnwick
