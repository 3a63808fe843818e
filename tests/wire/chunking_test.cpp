/*
 * Tests the chunk rule. boundary() cuts a window just after the first three-byte marker that
 * starts at or past offset 262,144: '{', then '9', then a byte below 0x20. Without such a marker
 * it takes the whole window. ContentChunker applies the rule across a whole file and must give the
 * same cuts as referenceCuts, which calls boundary() repeatedly over windows of ChunkRule::window
 * bytes. Its runs are read from nextRun() until one comes back empty.
 */
#include <gtest/gtest.h>

#include <vector>

#include "records/digest.hpp"
#include "tests/support/fixtures.hpp"
#include "tree/file_nodes.hpp"
#include "wire/chunking.hpp"

namespace tarnwick {
namespace {

// Builds size bytes of 'x' with the marker at at, at + 1 and at + 2, so at + 2 must be less than
// size.
std::vector<std::uint8_t> withMarkerAt(std::size_t size, std::size_t at, std::uint8_t last = 0x0a) {
    std::vector<std::uint8_t> bytes(size, 'x');
    bytes[at] = '{';
    bytes[at + 1] = '9';
    bytes[at + 2] = last;
    return bytes;
}

TEST(Boundary, SmallWindowsAreOneChunkEvenWithAMarker) {
    // A marker can start no earlier than 262,144 and needs three bytes, so the smallest window
    // that can be cut short is 262,147 bytes; a window of 262,146 bytes stays one chunk.
    EXPECT_EQ(boundary(withMarkerAt(262'146, 262'143)), 262'146u);
    // Ten '{' bytes with no '9' after them hold no marker, and an empty window yields a cut of
    // length zero.
    EXPECT_EQ(boundary(std::vector<std::uint8_t>(10, '{')), 10u);
    EXPECT_EQ(boundary({}), 0u);
}

TEST(Boundary, CutsJustAfterTheFirstMarkerFromTheSearchStart) {
    // A marker at 262,144, the earliest allowed start, ends at 262,147, which here is also the
    // window's end.
    EXPECT_EQ(boundary(withMarkerAt(262'147, 262'144)), 262'147u);
    EXPECT_EQ(boundary(withMarkerAt(2'097'152, 300'000)), 300'003u);
    EXPECT_EQ(boundary(withMarkerAt(2'097'152, 300'000, 0x1f)), 300'003u);
    // With two markers, the cut follows the earlier one at 400,000, giving 400,003 rather than
    // 900,003.
    auto two = withMarkerAt(2'097'152, 900'000);
    two[400'000] = '{';
    two[400'001] = '9';
    two[400'002] = 0x00;
    EXPECT_EQ(boundary(two), 400'003u);
}

TEST(Boundary, IgnoresMarkersBeforeTheStartWithAHighByteOrInTheLastTwoBytes) {
    // A marker at 262,143 starts one byte before the search start, so the whole window of
    // 1,000,000 bytes is one chunk.
    EXPECT_EQ(boundary(withMarkerAt(1'000'000, 262'143)), 1'000'000u);
    EXPECT_EQ(boundary(withMarkerAt(1'000'000, 500'000, 0x20)), 1'000'000u);
    auto tail = std::vector<std::uint8_t>(1'000'000, 'x');
    // Only two marker bytes fit at the very end, so there is no third byte to complete the marker.
    tail[999'998] = '{';
    tail[999'999] = '9';
    EXPECT_EQ(boundary(tail), 1'000'000u);
    auto almost = std::vector<std::uint8_t>(1'000'000, 'x');
    almost[600'000] = '{';
    // A '8' in place of '9' makes no marker.
    almost[600'001] = '8';
    almost[600'002] = 0x01;
    EXPECT_EQ(boundary(almost), 1'000'000u);
}

// The chunker must cut exactly as repeated boundary() calls over 2 MiB windows would.
std::vector<std::size_t> referenceCuts(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::size_t> cuts;
    for (std::size_t offset = 0; offset < bytes.size();) {
        // The last window is shorter than ChunkRule::window when fewer bytes remain.
        const std::size_t available = std::min(ChunkRule::window, bytes.size() - offset);
        const std::size_t length = boundary(std::span(bytes.data() + offset, available));
        cuts.push_back(length);
        offset += length;
    }
    return cuts;
}

TEST(ContentChunker, CutsLikeTheWindowRuleAndCoversEveryByteOnce) {
    const platform::TemporaryDirectory dir("chunker");
    auto bytes = test::noiseBytes(11'500'000, 3);
    // The markers at 400,000 and 700,000 lie in one window. After the cut at 400,003 the next
    // search starts at 400,003 + 262,144 = 662,147, so 700,000 can still be cut.
    for (const std::size_t at : {400'000u, 700'000u, 3'000'000u, 3'300'000u, 9'100'000u}) {
        bytes[at] = '{';
        bytes[at + 1] = '9';
        bytes[at + 2] = 0x02;
    }
    test::writeFile(dir / "pack", bytes);
    // One buffer is exactly two windows and the other is not a whole number of windows, so the
    // cuts must not depend on buffer size.
    for (const std::size_t buffer : {2 * ChunkRule::window, 4 * ChunkRule::window + 12345}) {
        const FileHandle handle = openRegular(dir / "pack");
        ContentChunker chunker(handle.descriptor(), buffer);
        std::vector<std::size_t> cuts;
        Sha256 whole;
        std::uint64_t expectedOffset = 0;
        for (auto run = chunker.nextRun(); !run.empty(); run = chunker.nextRun()) {
            // Hashing each run's bytes in turn must reproduce the whole file's digest, which shows
            // the runs cover every byte once and in order.
            whole.update(chunker.runBytes());
            for (const CutChunk& chunk : run) {
                // Chunks must be contiguous: each starts where the previous one ended.
                EXPECT_EQ(chunk.offset, expectedOffset);
                EXPECT_EQ(patchDigest(chunk.bytes), patchDigest(std::span(bytes.data() + chunk.offset,
                                                                          chunk.bytes.size())));
                expectedOffset += chunk.bytes.size();
                cuts.push_back(chunk.bytes.size());
            }
        }
        EXPECT_EQ(cuts, referenceCuts(bytes)) << buffer;
        EXPECT_EQ(digestString(whole.finish()), patchDigest(bytes));
    }
}

TEST(ContentChunker, ThreeMebibytesWithoutMarkerAreTwoChunks) {
    const platform::TemporaryDirectory dir("chunker");
    test::writeFile(dir / "plain", std::vector<std::uint8_t>(3 * 1024 * 1024, 'x'));
    const FileHandle handle = openRegular(dir / "plain");
    ContentChunker chunker(handle.descriptor());
    std::vector<std::size_t> cuts;
    for (auto run = chunker.nextRun(); !run.empty(); run = chunker.nextRun())
        for (const CutChunk& chunk : run) cuts.push_back(chunk.bytes.size());
    // 3 MiB of 'x' holds no marker, so the first cut takes the full 2 MiB window and the remaining
    // 1 MiB is the second chunk.
    EXPECT_EQ(cuts, (std::vector<std::size_t>{2 * 1024 * 1024, 1024 * 1024}));
}

TEST(ContentChunker, EmptyFileHasNoChunks) {
    const platform::TemporaryDirectory dir("chunker");
    test::writeFile(dir / "empty", "");
    const FileHandle handle = openRegular(dir / "empty");
    ContentChunker chunker(handle.descriptor());
    // An empty file yields an empty first run, the same condition that ends the reading loops
    // above.
    EXPECT_TRUE(chunker.nextRun().empty());
}

}  // namespace
}  // namespace tarnwick
