/*
 * Estimates and checks the disk room an update needs. bytesNeededToInstall adds the missing chunks
 * and each manifest file, both rounded up to whole blocks. It subtracts the bytes a file's clone
 * shares with its baseline when clones share space, and adds one block for each directory and
 * symlink. requireFreeSpace compares such an estimate with the free bytes, and diskFilledUp builds
 * the message for a disk that ran out anyway.
 */
#include "update/disk_space.hpp"

#include "platform/byte_count.hpp"
#include "platform/disk_space.hpp"

namespace tarnwick {

namespace {

// The allocation unit of the file systems the launcher meets (ext4, XFS, Btrfs, APFS, tmpfs).
constexpr std::int64_t blockBytes = 4096;

// Rounds up to a multiple of blockBytes: 1 gives 4096, 4096 stays 4096, 4097 gives 8192, and 0
// stays 0.
std::int64_t inBlocks(std::int64_t bytes) { return (bytes + blockBytes - 1) / blockBytes * blockBytes; }

// The bytes of `file` that its clone from `baseline` already holds in place: chunks found at
// the same offset of the baseline, which assembly leaves as they are.
std::int64_t sharedWithBaseline(const PatchFile& file, const FileAt& baseline, const FoundSlices& pieces) {
    std::int64_t shared = 0;
    // Advanced past every chunk, found or not, so that each chunk is compared at its own position
    // in the file.
    std::uint64_t offset = 0;
    for (const PatchChunk& chunk : file.chunks) {
        const auto found = pieces.find(chunk.sha256);
        // Counted only when the chunk was found in the baseline file itself and at exactly this
        // offset; the same bytes elsewhere do not count.
        if (found != pieces.end() && found->second.file == baseline && found->second.offset == offset)
            shared += chunk.bytes;
        offset += static_cast<std::uint64_t>(chunk.bytes);
    }
    return shared;
}

}  // namespace

std::int64_t bytesNeededToInstall(const PatchManifest& manifest, const ReusePlan& plan, Clones clones) {
    std::int64_t needed = 0;
    for (const PatchChunk& chunk : plan.missing) needed += inBlocks(chunk.bytes);
    for (const PatchFile& file : manifest.files) {
        std::int64_t written = file.bytes;
        const auto baseline = plan.baselines.find(file.path);
        // Without shareSpace, or with no baseline for this path, the whole file counts.
        if (clones == Clones::shareSpace && baseline != plan.baselines.end())
            written -= sharedWithBaseline(file, baseline->second, plan.pieces);
        // Clamped at zero before rounding; a 5000-byte file with 4096 bytes shared counts 904
        // bytes, which is one block.
        needed += inBlocks(std::max<std::int64_t>(written, 0));
    }
    // Each directory and each symlink is charged one whole block.
    return needed + blockBytes * static_cast<std::int64_t>(manifest.directories.size() + manifest.symlinks.size());
}

PatchError notEnoughSpace(const std::filesystem::path& folder, std::int64_t more) {
    return PatchError("There is not enough free space in " + folder.string() + ": " +
                      platform::fileStyleByteCount(more) + " more is needed.");
}

PatchError diskFilledUp(const platform::Directory& root, const std::filesystem::path& folder, std::int64_t needed) {
    const std::int64_t more = needed - platform::availableBytes(root);
    // Positive only when the estimate now exceeds the free room; otherwise the disk is reported as
    // full.
    if (more > 0) return notEnoughSpace(folder, more);
    return PatchError("The disk holding " + folder.string() + " is full. Free some space, then try again.");
}

void requireFreeSpace(const platform::Directory& root, const std::filesystem::path& folder, std::int64_t needed) {
    const std::int64_t available = platform::availableBytes(root);
    // Equal room passes; 10'000 needed with 4'000 free reports 6'000 more.
    if (available < needed) throw notEnoughSpace(folder, needed - available);
}

}  // namespace tarnwick
