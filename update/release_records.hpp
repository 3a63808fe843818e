#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory.hpp"
#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "records/public_key.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {

// Size caps on record files, tested before a byte of them is read.
inline constexpr std::int64_t manifestRecordLimit = 33'554'432;
inline constexpr std::int64_t legacyRecordLimit = 16'384;
// The accepted sequence is the decimal text of a positive signed 64-bit number.
inline constexpr std::int64_t acceptedSequenceLimit = 19;

// The offered envelope's bytes as fetched, kept for the pass in an unnamed file of the
// state directory rather than in memory: the records written at its end need them, and at
// 30,000 files they are 10 MB that would otherwise sit idle through every download. The file
// has no name, so it goes with its descriptor however the pass ends. Where it cannot be
// written (a full disk, a file system without such files) the bytes stay in memory: a pass
// that writes nothing else must not fail for it. Whatever is read back counts only with the
// digest taken when the bytes were kept.
class KeptEnvelope {
public:
    KeptEnvelope(const platform::Directory& state, std::vector<std::uint8_t> bytes);

    // Whether the file at `relative` below `root` is a regular file holding exactly these
    // bytes, compared a block at a time.
    [[nodiscard]] bool heldBy(const platform::Directory& root, std::string_view relative) const;
    // Replaces the file `name` of `folder` with these bytes, atomically and flushed (see
    // platform::Directory::writeAtomically), copied a block at a time; bytes that do not
    // read back as they were kept fail it and leave the file as it was.
    void writeTo(const platform::Directory& folder, std::string_view name, mode_t mode) const;

private:
    // Up to `buffer.size()` of the kept bytes from `offset` on; how many were read.
    std::size_t readInto(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    // Hands the kept bytes to `visit` in order, a block at a time, until it returns false;
    // true when every block was handed over and together they hash to the digest taken as
    // they were kept.
    using BlockVisitor = std::function<bool(std::uint64_t offset, std::span<const std::uint8_t> block)>;
    bool eachBlock(const BlockVisitor& visit) const;

    std::optional<FileHandle> file_;
    std::vector<std::uint8_t> inMemory_;  // only where no file could be written
    std::int64_t size_;
    Sha256Digest digest_;
};

// The offered build's envelope and what reading it gave: a record file holding exactly
// these bytes reads the same, so it is known without parsing a manifest again.
struct OfferedEnvelope {
    const KeptEnvelope& bytes;
    const ReadManifest& read;
};

// The identity of the signed manifest record at `relative`, read when sane (a regular file
// within the cap that verifies and passes every rule); absent otherwise, without a message.
std::optional<std::string> recordIdentity(const platform::Directory& root, std::string_view relative,
                                          const OfferedEnvelope& offered, const PublicKey& updateKey);

// An installed release: its record's identity and sequence, and its manifest unless the
// record holds the offered envelope's bytes (whose manifest the pass holds already).
struct InstalledRelease {
    std::string identity;
    std::int64_t sequence = 0;
    std::optional<PatchManifest> manifest;
};

// The installed release with the highest sequence whose record names its own directory.
std::optional<InstalledRelease> newestInstalledRelease(const platform::Directory& root, const OfferedEnvelope& offered,
                                                       const PublicKey& updateKey);

// Refuses an offered build older than (or conflicting with) what is installed, or older than
// the highest sequence this installation has accepted.
void checkNotOlder(const PatchManifest& offered, const std::string& identity,
                   const std::optional<InstalledRelease>& newest, const platform::Directory& root,
                   const PublicKey& updateKey);

// The highest signed game sequence this installation has accepted (v2/accepted-sequence);
// absent when the file is missing, not a regular file within its cap, or not a sequence.
std::optional<std::int64_t> readAcceptedSequence(const platform::Directory& root);

// Raises the accepted sequence to `sequence` when it holds a lower one or none (an atomic
// write, owner-only); a build once accepted is never followed by an older one.
void raiseAcceptedSequence(const platform::Directory& root, std::int64_t sequence);

// Makes release.json of the offered release and v2/current.json hold the offered envelope;
// `currentIdentity` is that of the current record read at the start of the pass.
void recordRelease(const platform::Directory& root, const OfferedEnvelope& offered,
                   const std::optional<std::string>& currentIdentity, const PublicKey& updateKey);

}  // namespace tarnwick
