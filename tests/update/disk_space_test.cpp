#include "update/disk_space.hpp"

#include <gtest/gtest.h>

#include "platform/disk_space.hpp"
#include "platform/temporary_directory.hpp"

namespace tarnwick {
namespace {

constexpr std::int64_t block = 4096;

// A build of one directory and two files: "a" of two chunks (10,000 and 5,000 bytes) and
// "b" of one (100 bytes). The old "a" holds its first chunk in place; the rest must be
// downloaded.
class SpaceNeeded : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"space"};
    std::shared_ptr<const platform::Directory> old =
        std::make_shared<const platform::Directory>(platform::Directory::open(dir.path()));
    PatchManifest manifest;
    ReusePlan plan;

    void SetUp() override {
        const PatchChunk first{std::string(64, '1'), 10'000};
        const PatchChunk second{std::string(64, '2'), 5'000};
        const PatchChunk third{std::string(64, '3'), 100};
        manifest.directories = {"Contents"};
        manifest.files.push_back(PatchFile{"Contents/a", 0644, 15'000, std::string(64, 'a'), {first, second}});
        manifest.files.push_back(PatchFile{"Contents/b", 0644, 100, std::string(64, 'b'), {third}});
        plan.baselines.emplace("Contents/a", FileAt{old, "a"});
        plan.pieces.emplace(manifest.files[0].chunks[0].sha256, Slice{FileAt{old, "a"}, 0});  // views the manifest
        plan.missing = {second, third};
    }
};

TEST_F(SpaceNeeded, CountsDownloadsAndTheStagedCopyInWholeBlocks) {
    // Downloads: 5,000 -> 2 blocks, 100 -> 1; staged: 15,000 -> 4 blocks, 100 -> 1; one directory.
    EXPECT_EQ(bytesNeededToInstall(manifest, plan, Clones::copyEverything), (2 + 1 + 4 + 1 + 1) * block);
}

TEST_F(SpaceNeeded, LeavesOutWhatAClonedBaselineHoldsInPlace) {
    // "a" writes only its second chunk over the clone: 5,000 -> 2 blocks.
    EXPECT_EQ(bytesNeededToInstall(manifest, plan, Clones::shareSpace), (2 + 1 + 2 + 1 + 1) * block);
    plan.pieces.insert_or_assign(manifest.files[0].chunks[0].sha256, Slice{FileAt{old, "a"}, 4096});
    EXPECT_EQ(bytesNeededToInstall(manifest, plan, Clones::shareSpace), (2 + 1 + 4 + 1 + 1) * block)
        << "a chunk elsewhere in the baseline is copied, not shared";
}

TEST(FreeSpace, IsRefusedWithTheFolderAndWhatIsMissing) {
    platform::TemporaryDirectory dir{"space"};
    const auto root = platform::Directory::open(dir.path());
    const std::int64_t available = platform::availableBytes(root);
    EXPECT_NO_THROW(requireFreeSpace(root, dir.path(), available / 2));
    try {
        requireFreeSpace(root, dir.path(), available + 1'500'000);
        FAIL() << "more than the disk holds was accepted";
    } catch (const PatchError& refused) {
        // The disk may change a little meanwhile; the message's form is fixed.
        const std::string message = refused.what();
        EXPECT_TRUE(message.starts_with("There is not enough free space in " + dir.path().string() + ": ")) << message;
        EXPECT_TRUE(message.ends_with(" more is needed.")) << message;
    }
}

}  // namespace
}  // namespace tarnwick
