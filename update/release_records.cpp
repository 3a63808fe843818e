/*
 * Reads and writes an installation's signed release records. The offered envelope is held in a
 * KeptEnvelope, so its bytes can be compared with record files and copied into them. KeptEnvelope
 * keeps the bytes in an unnamed file in the state folder, or in memory when that fails, together
 * with their size and SHA-256 digest. eachBlock streams them in blocks no larger than
 * comparedBlockBytes and checks the digest at the end. heldBy lets recordIdentity and
 * readInstalledRelease skip parsing a record that is byte for byte the offered envelope.
 * newestInstalledRelease, checkNotOlder and the accepted-sequence functions refuse older builds,
 * and recordRelease writes the envelope only where a record differs.
 */
#include "update/release_records.hpp"

#include <algorithm>
#include <charconv>

#include "platform/files.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "records/release.hpp"
#include "tree/file_nodes.hpp"
#include "update/layout.hpp"

namespace tarnwick {

namespace {

// Owner read and write only.
constexpr mode_t recordMode = 0600;
// One mebibyte; the buffers are cut down to the envelope's size when it is smaller.
constexpr std::size_t comparedBlockBytes = 1 << 20;
constexpr const char* olderOrConflicting = "The service supplied an older or conflicting signed build.";

// The bytes of a record file when it is a regular file within `limit`; read through the
// root without following a link.
std::optional<std::vector<std::uint8_t>> readRecordBytes(const platform::Directory& root, std::string_view relative,
                                                         std::int64_t limit) {
    const auto found = node(root, relative);
    // The cap is tested on the measured node before anything is opened; links and directories give
    // nothing.
    if (!found || found->type != NodeType::regular || found->size > limit) return std::nullopt;
    try {
        const FileHandle handle = openRegular(root, relative);
        // As much as the file held when measured, and one byte more to notice one that grew
        // (reading up to the cap would touch the whole cap's worth of memory every time).
        auto bytes = readSlice(handle, 0, static_cast<std::size_t>(found->size) + 1);
        // Refused only when more bytes came back than the cap allows.
        if (static_cast<std::int64_t>(bytes.size()) > limit) return std::nullopt;
        return bytes;
    } catch (const PatchError&) {  // no longer a regular file
        return std::nullopt;
    } catch (const std::system_error&) {
        // A read failure also counts as no record.
        return std::nullopt;
    }
}

std::optional<LegacyRelease> readLegacyRecord(const platform::Directory& root,
                                              const PublicKey& updateKey) {
    // The legacy record lies at the root, not under v2.
    const auto bytes = readRecordBytes(root, layout::legacyRecord, legacyRecordLimit);
    if (!bytes) return std::nullopt;
    try {
        return LegacyRelease::read(*bytes, updateKey);
    } catch (const std::exception&) {  // refused, malformed, or the key unreadable: an unreadable record is absent
        return std::nullopt;
    }
}

bool isDirectory(const platform::Directory& root, std::string_view relative) {
    const auto found = node(root, relative);
    return found && found->type == NodeType::directory;
}

// A sequence as the accepted-sequence file holds it: decimal digits only, at least 1.
std::optional<std::int64_t> parseSequence(std::span<const std::uint8_t> bytes) {
    const auto* first = reinterpret_cast<const char*>(bytes.data());
    const auto* last = first + bytes.size();
    // Empty input and any non-digit are refused before parsing; "+5" and "5\n" give nothing.
    if (first == last || !std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t sequence = 0;
    const auto [end, error] = std::from_chars(first, last, sequence);
    // An out-of-range value makes from_chars report an error; "0" is refused, while "42" gives 42.
    if (error != std::errc() || end != last || sequence < 1) return std::nullopt;
    return sequence;
}

// Takes the bytes by value so they can be moved into the reader.
std::optional<ReadManifest> parseManifestRecord(std::vector<std::uint8_t> bytes, const PublicKey& updateKey) {
    try {
        return PatchManifest::read(std::move(bytes), updateKey);
    } catch (const std::exception&) {  // refused, malformed, or the key unreadable: an unreadable record is absent
        return std::nullopt;
    }
}

Sha256Digest digestOf(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::optional<ReadManifest> readManifestRecord(const platform::Directory& root, std::string_view relative,
                                              const PublicKey& updateKey) {
    auto bytes = readRecordBytes(root, relative, manifestRecordLimit);
    if (!bytes) return std::nullopt;
    return parseManifestRecord(std::move(*bytes), updateKey);
}

// The record at `relative` as an installed release, read when sane.
std::optional<InstalledRelease> readInstalledRelease(const platform::Directory& root, const std::string& relative,
                                                     const OfferedEnvelope& offered, const PublicKey& updateKey) {
    // When the file holds exactly the offered envelope, its parsed identity and sequence are
    // reused and no manifest is kept.
    if (offered.bytes.heldBy(root, relative))
        return InstalledRelease{offered.read.identity, offered.read.manifest.sequence, std::nullopt};
    auto record = readManifestRecord(root, relative, updateKey);
    if (!record) return std::nullopt;
    const std::int64_t sequence = record->manifest.sequence;
    // The sequence is copied first because the manifest is moved out in the same expression.
    return InstalledRelease{std::move(record->identity), sequence, std::move(record->manifest)};
}

}  // namespace

// Size and digest are taken before the bytes are moved away.
KeptEnvelope::KeptEnvelope(const platform::Directory& state, std::vector<std::uint8_t> bytes)
    : size_(static_cast<std::int64_t>(bytes.size())), digest_(digestOf(bytes)) {
    try {
        FileHandle file(state.unnamedFile(recordMode));
        platform::writeAll(file.descriptor(), bytes);
        // Set only after the whole write succeeded.
        file_.emplace(std::move(file));
    } catch (const std::system_error&) {  // no room or no such file there
        // Any system_error, including one after a partial write, keeps the bytes in memory
        // instead; size and digest already describe them.
        inMemory_ = std::move(bytes);
    }
}

std::size_t KeptEnvelope::readInto(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (file_) return readSliceInto(*file_, offset, buffer);
    // An offset at or past the end reads nothing; with 10 bytes held, offset 8 and a 4-byte buffer
    // copy 2.
    if (offset >= inMemory_.size()) return 0;
    const std::size_t count = std::min(buffer.size(), inMemory_.size() - static_cast<std::size_t>(offset));
    std::copy_n(inMemory_.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer.begin());
    return count;
}

bool KeptEnvelope::eachBlock(const BlockVisitor& visit) const {
    Sha256 hash;
    // A 300-byte envelope uses a 300-byte buffer; an empty one never calls visit and only checks
    // the digest.
    std::vector<std::uint8_t> block(std::min(static_cast<std::size_t>(size_), comparedBlockBytes));
    for (std::uint64_t offset = 0; offset < static_cast<std::uint64_t>(size_);) {
        const std::size_t got = readInto(offset, block);
        // Nothing read before the end means the kept bytes are gone, and the walk fails.
        if (got == 0) return false;
        const std::span<const std::uint8_t> read(block.data(), got);
        // The visitor stops the walk by returning false.
        if (!visit(offset, read)) return false;
        hash.update(read);
        offset += got;
    }
    // True only when all blocks were visited and their bytes match the digest taken at
    // construction, so a kept file changed since then fails.
    return hash.finish() == digest_;
}

bool KeptEnvelope::heldBy(const platform::Directory& root, std::string_view relative) const {
    const auto found = node(root, relative);
    // The size must match exactly before any byte is compared.
    if (!found || found->type != NodeType::regular || found->size != size_) return false;
    try {
        const FileHandle record = openRegular(root, relative);
        std::vector<std::uint8_t> theirs(std::min(static_cast<std::size_t>(size_), comparedBlockBytes));
        const bool same = eachBlock([&](std::uint64_t offset, std::span<const std::uint8_t> ours) {
            const std::span<std::uint8_t> block(theirs.data(), ours.size());
            // Their block is read at the same offset and length as ours; a short read or any
            // differing byte stops the walk.
            return readSliceInto(record, offset, block) == ours.size() &&
                   std::equal(ours.begin(), ours.end(), block.begin());
        });
        // A record that grew since it was measured holds more than these bytes.
        std::uint8_t beyond = 0;
        // A match needs equal blocks, a matching digest and no byte at offset size_.
        return same && readSliceInto(record, static_cast<std::uint64_t>(size_), std::span(&beyond, 1)) == 0;
    } catch (const PatchError&) {  // no longer a regular file
        return false;
    } catch (const std::system_error&) {
        // An I/O failure also counts as not held.
        return false;
    }
}

void KeptEnvelope::writeTo(const platform::Directory& folder, std::string_view name, mode_t mode) const {
    folder.writeAtomically(
        name,
        [this](int fd) {
            // The envelope is streamed block by block into the descriptor that writeAtomically
            // supplies.
            const bool whole = eachBlock([fd](std::uint64_t, std::span<const std::uint8_t> block) {
                platform::writeAll(fd, block);
                return true;
            });
            // A walk that ends short or fails its digest throws io_error out of the callback.
            if (!whole) throw std::system_error(std::make_error_code(std::errc::io_error));
        },
        mode);
}

std::optional<std::string> recordIdentity(const platform::Directory& root, std::string_view relative,
                                          const OfferedEnvelope& offered, const PublicKey& updateKey) {
    // An exact copy of the offered envelope yields the offered identity without parsing.
    if (offered.bytes.heldBy(root, relative)) return offered.read.identity;
    auto record = readManifestRecord(root, relative, updateKey);
    if (!record) return std::nullopt;
    return std::move(record->identity);
}

std::optional<InstalledRelease> newestInstalledRelease(const platform::Directory& root, const OfferedEnvelope& offered,
                                                       const PublicKey& updateKey) {
    std::optional<InstalledRelease> newest;
    // This listing is not guarded, so an unreadable releases folder throws to the caller.
    for (const std::string& name : root.names(layout::releases)) {
        if (!isDigest(name)) continue;
        const std::string directory = layout::releaseDirectory(name);
        if (!isDirectory(root, directory)) continue;
        auto record = readInstalledRelease(root, directory + "/" + std::string(layout::releaseRecord), offered, updateKey);
        // A record whose identity differs from its directory name is skipped.
        if (!record || record->identity != name) continue;
        // Only a tie with the best record so far is caught: for sequences 7, 9, 7, the second 7
        // meets 9 and passes.
        if (newest && newest->sequence == record->sequence && newest->identity != record->identity)
            throw PatchError("Two installed releases have conflicting signed records.");
        // Starting from 0 means a sequence of 0 or less is never chosen.
        const std::int64_t held = newest ? newest->sequence : 0;
        if (record->sequence > held) newest = std::move(record);
    }
    // No usable release while v2/current.json exists is refused rather than treated as a fresh
    // installation.
    if (!newest && node(root, layout::currentRecord))
        throw PatchError("The installed release records could not be recovered.");
    return newest;
}

void checkNotOlder(const PatchManifest& offered, const std::string& identity,
                   const std::optional<InstalledRelease>& newest, const platform::Directory& root,
                   const PublicKey& updateKey) {
    if (newest) {
        const std::int64_t installed = newest->sequence;
        // With 12 installed, an offered 12 passes only with the same identity.
        if (offered.sequence < installed || (offered.sequence == installed && identity != newest->identity))
            throw PatchError(olderOrConflicting);
    } else if (const auto legacy = readLegacyRecord(root, updateKey); legacy && offered.sequence < legacy->sequence) {
        throw PatchError("The service supplied an older signed build.");
    }
    // Covers what the records above cannot: a build seen by a pass that handed over to
    // another launcher, or whose release has since been removed.
    const auto accepted = readAcceptedSequence(root);
    // Checked in every case; an offered sequence equal to the accepted one passes.
    if (accepted && offered.sequence < *accepted) throw PatchError(olderOrConflicting);
}

std::optional<std::int64_t> readAcceptedSequence(const platform::Directory& root) {
    const auto bytes = readRecordBytes(root, layout::acceptedSequence, acceptedSequenceLimit);
    if (!bytes) return std::nullopt;
    return parseSequence(*bytes);
}

void raiseAcceptedSequence(const platform::Directory& root, std::int64_t sequence) {
    const auto held = readAcceptedSequence(root);
    // Never lowers: with 10 held and 8 given, nothing is written.
    if (held && *held >= sequence) return;
    const std::string text = std::to_string(sequence);
    root.subdirectory(layout::state)
        .writeAtomically(platform::splitLast(layout::acceptedSequence).second,
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, recordMode);
}

void recordRelease(const platform::Directory& root, const OfferedEnvelope& offered,
                   const std::optional<std::string>& currentIdentity, const PublicKey& updateKey) {
    const std::string& identity = offered.read.identity;
    const std::string directory = layout::releaseDirectory(identity);
    // An absent identity also compares unequal, so a missing or unreadable record is rewritten.
    if (recordIdentity(root, directory + "/" + std::string(layout::releaseRecord), offered, updateKey) != identity)
        offered.bytes.writeTo(root.subdirectory(directory), layout::releaseRecord, recordMode);
    // An absent current identity differs too, so the state record is written.
    if (currentIdentity != identity)
        offered.bytes.writeTo(root.subdirectory(layout::state), platform::splitLast(layout::currentRecord).second,
                              recordMode);
}

}  // namespace tarnwick
