/*
 * Tests indexFile, which reads one file and records in FoundSlices, keyed by digest, where each
 * wanted chunk lies. The fixture writes 3,000,000 noise bytes with a marker at 700,000, and
 * listed() describes them as three chunks. With no list given, the tests expect the file to be cut
 * by content. With a PatchFile given, they expect chunks to be checked in place along its list,
 * without regard to the wanted sizes. FoundSlices is filled across calls, and a digest found once
 * keeps its first place.
 */
#include <gtest/gtest.h>

#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "tests/support/fixtures.hpp"
#include "update/chunk_index.hpp"

namespace tarnwick {
namespace {

// Hashes exactly `length` bytes from `offset`, so the caller must keep offset + length within
// `bytes`.
std::string digestOf(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t length) {
    return patchDigest(std::span(bytes.data() + offset, length));
}

// The tests rely on a chunk ending right after these three bytes: placed at 700,000, the cut falls
// at 700,003.
void placeMarker(std::vector<std::uint8_t>& bytes, std::size_t at) {
    bytes[at] = '{';
    bytes[at + 1] = '9';
    bytes[at + 2] = 0x04;
}

class ChunkIndex : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"chunk-index"};
    // Member initializers run before SetUp, so the file SetUp writes holds exactly these bytes.
    std::vector<std::uint8_t> bytes = [] {
        auto noise = test::noiseBytes(3'000'000, 5);
        placeMarker(noise, 700'000);  // chunks: [0, 700003), [700003, 2797155), [2797155, end)
        return noise;
    }();
    std::filesystem::path file = dir / "pack.bin";

    void SetUp() override { test::writeFile(file, bytes); }

    PatchFile listed() const {
        // Chunk lengths follow from the cuts: 2,797,155 − 700,003 = 2,097,152, and 3,000,000 −
        // 2,797,155 = 202,845.
        PatchFile info{"pack.bin", 0644, static_cast<std::int64_t>(bytes.size()), patchDigest(bytes), {}};
        for (const auto& [offset, length] : {std::pair<std::size_t, std::size_t>{0, 700'003},
                                            {700'003, 2'097'152}, {2'797'155, 202'845}})
            info.chunks.push_back({digestOf(bytes, offset, length), static_cast<std::int64_t>(length)});
        return info;
    }
};

// With a null list, indexFile must find all three chunks by content alone.
TEST_F(ChunkIndex, FindsContentDefinedChunksAtTheirOffsets) {
    const PatchFile info = listed();
    WantedChunks wanted;
    for (const PatchChunk& chunk : info.chunks) wanted.emplace(chunk.sha256, chunk.bytes);
    FoundSlices found;
    indexFile(FileAt::of(file), nullptr, wanted, found);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found.at(info.chunks[1].sha256).offset, 700'003u);
    EXPECT_EQ(found.at(info.chunks[2].sha256).file.path, "pack.bin");
}

TEST_F(ChunkIndex, FindsUnchangedChunksOfAMovedAndGrownFile) {
    const PatchFile info = listed();
    std::vector<std::uint8_t> grown = test::noiseBytes(400'000, 9);
    // The marker at 399,997 puts a cut at 400,000, so the old bytes that follow are cut as before,
    // only shifted by 400,000.
    placeMarker(grown, 399'997);  // the inserted prefix ends exactly on a chunk boundary
    grown.insert(grown.end(), bytes.begin(), bytes.end());
    test::writeFile(dir / "moved.bin", grown);
    WantedChunks wanted{{info.chunks[0].sha256, info.chunks[0].bytes}, {info.chunks[1].sha256, info.chunks[1].bytes}};
    FoundSlices found;
    indexFile(FileAt::of(dir / "moved.bin"), &info, wanted, found);  // sizes differ, so cut by content
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(info.chunks[0].sha256).offset, 400'000u);  // just after the inserted prefix
    // 400,000 + 700,003 = 1,100,003, which is where the old second chunk now starts.
    EXPECT_EQ(found.at(info.chunks[1].sha256).offset, 400'000u + 700'003u);
}

TEST_F(ChunkIndex, AlongAKnownListOnlyChunksThatStillHashCorrectlyAreFound) {
    const PatchFile info = listed();
    // Byte 1,000,000 lies between 700,003 and 2,797,155, so only the second chunk's digest stops
    // matching.
    bytes[1'000'000] ^= 0xff;  // inside the second chunk
    test::writeFile(file, bytes);
    WantedChunks wanted;
    for (const PatchChunk& chunk : info.chunks) wanted.emplace(chunk.sha256, chunk.bytes + 1);  // sizes not consulted
    FoundSlices found;
    indexFile(FileAt::of(file), &info, wanted, found);
    // The two untouched chunks are still found at their listed offsets even though every wanted
    // size is off by one.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_FALSE(found.contains(info.chunks[1].sha256));
    EXPECT_EQ(found.at(info.chunks[2].sha256).offset, 2'797'155u);
}

TEST_F(ChunkIndex, AContentMatchWithAnotherWantedSizeIsNotRecorded) {
    const PatchFile info = listed();
    FoundSlices found;
    // The first chunk's content matches, but its length of 700,003 is not the wanted 12, so
    // nothing is kept.
    indexFile(FileAt::of(file), nullptr, {{info.chunks[0].sha256, 12}}, found);
    EXPECT_TRUE(found.empty());
}

// Enough to check for both cores to share it: every chunk still at its place is found there,
// a changed one is not, and of two places holding one digest the first in the list stays.
TEST(ChunkIndexLarge, ChunksCheckedOnTwoCoresAreRecordedInListOrder) {
    platform::TemporaryDirectory dir{"chunk-index-large"};
    constexpr std::size_t chunk = 2'097'152;
    // Twenty chunks of 2 MiB each, 41,943,040 bytes in all.
    auto bytes = test::noiseBytes(20 * chunk, 17);
    // Chunk 19 becomes a copy of chunk 0, so both list entries share one digest and `wanted` holds
    // only 19 keys.
    std::copy(bytes.begin(), bytes.begin() + chunk, bytes.begin() + 19 * chunk);  // chunk 19 repeats chunk 0
    PatchFile info{"pack.bin", 0644, static_cast<std::int64_t>(bytes.size()), patchDigest(bytes), {}};
    for (std::size_t i = 0; i < 20; ++i)
        info.chunks.push_back({digestOf(bytes, i * chunk, chunk), static_cast<std::int64_t>(chunk)});
    WantedChunks wanted;  // views of the finished list
    for (const PatchChunk& listed : info.chunks) wanted.emplace(listed.sha256, listed.bytes);
    // The flip comes after the list was hashed, so chunk 7's listed digest no longer matches the
    // disk.
    bytes[7 * chunk + 5] ^= 1;  // chunk 7 changed on disk
    test::writeFile(dir / "pack.bin", bytes);
    FoundSlices found;
    indexFile(FileAt::of(dir / "pack.bin"), &info, wanted, found);
    EXPECT_EQ(found.size(), 18u);  // 19 distinct digests, one of them changed
    EXPECT_FALSE(found.contains(info.chunks[7].sha256));
    // Chunk 0's digest also matches at 19 × 2,097,152, yet offset 0 must be the one that stays.
    EXPECT_EQ(found.at(info.chunks[0].sha256).offset, 0u);
    for (std::size_t i = 1; i < 19; ++i) {
        if (i == 7) continue;
        EXPECT_EQ(found.at(info.chunks[i].sha256).offset, i * chunk) << i;
    }
}

TEST_F(ChunkIndex, TheFirstFindStays) {
    const PatchFile info = listed();
    test::writeFile(dir / "copy.bin", bytes);
    WantedChunks wanted{{info.chunks[0].sha256, info.chunks[0].bytes}};
    FoundSlices found;
    indexFile(FileAt::of(file), nullptr, wanted, found);
    // The copy holds the same digest at the same offset, but the earlier find from pack.bin must
    // not be replaced.
    indexFile(FileAt::of(dir / "copy.bin"), &info, wanted, found);
    EXPECT_EQ(found.at(info.chunks[0].sha256).file.path, "pack.bin");
}

TEST_F(ChunkIndex, SkipsMissingAndEmptyFilesAndRefusesLinks) {
    const PatchFile info = listed();
    WantedChunks wanted{{info.chunks[0].sha256, info.chunks[0].bytes}};
    FoundSlices found;
    // A missing file and an empty file add nothing and do not throw. Only the link is expected to
    // raise PatchError.
    indexFile(FileAt::of(dir / "missing"), nullptr, wanted, found);
    test::writeFile(dir / "empty", "");
    indexFile(FileAt::of(dir / "empty"), nullptr, wanted, found);
    EXPECT_TRUE(found.empty());
    std::filesystem::create_symlink(file, dir / "link");
    EXPECT_THROW(indexFile(FileAt::of(dir / "link"), nullptr, wanted, found), PatchError);
}

}  // namespace
}  // namespace tarnwick
