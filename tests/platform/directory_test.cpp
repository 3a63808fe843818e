/*
 * Checks that a Directory opened on a folder confines each path operation beneath it: opening,
 * creating, status, link text, resolving, setting modes and atomic writes. The fixture builds a
 * root holding one regular file and three links. One link is relative and stays inside, one is
 * absolute to a sibling folder, and one is relative and climbs out. Each test tries an operation
 * against those links.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "platform/directory.hpp"
#include "platform/temporary_directory.hpp"
#include "tests/support/fixtures.hpp"

namespace tarnwick::platform {
namespace {

class BeneathARoot : public testing::Test {
protected:
    TemporaryDirectory dir{"directory"};
    std::filesystem::path rootPath = dir / "root";
    // Held as optional so the handle can be opened in SetUp, after the tree exists. Members are
    // initialised before SetUp runs.
    std::optional<Directory> root;

    void SetUp() override {
        std::filesystem::create_directories(rootPath / "inner");
        test::writeFile(rootPath / "inner/file", "inside");
        test::writeFile(dir / "outside", "outside");
        std::filesystem::create_directory(dir / "elsewhere");
        std::filesystem::create_symlink(dir / "elsewhere", rootPath / "linked-dir");
        std::filesystem::create_symlink("inner/file", rootPath / "linked-file");
        std::filesystem::create_symlink("../outside", rootPath / "escaping");
        root.emplace(Directory::open(rootPath));
    }
};

// Every way a path could leave the root or pass through a link is refused by the kernel.
TEST_F(BeneathARoot, PathsNeverLeaveTheRootOrPassThroughALink) {
    struct Row {
        std::string path;
        bool opens;
    };
    // Even linked-file, whose target is inside the root, is refused, so openFile follows no link
    // at all, not only links that escape.
    for (const Row& row : {Row{"inner/file", true}, Row{"linked-file", false}, Row{"linked-dir/x", false},
                           Row{"escaping", false}, Row{"../outside", false}, Row{"inner/../../outside", false},
                           Row{(dir / "outside").string(), false}}) {
        EXPECT_EQ(static_cast<bool>(root->openFile(row.path, O_RDONLY)), row.opens) << row.path;
    }
    // Creating a file refuses to land anywhere but a new entry beneath the root.
    EXPECT_FALSE(root->openFile("linked-dir/new", O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_FALSE(root->openFile("linked-file", O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_THROW(root->makeDirectory("linked-dir/new", 0755), std::system_error);
    EXPECT_THROW(root->makeLink("linked-dir/new", "x"), std::system_error);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST_F(BeneathARoot, StatusAndTextDescribeTheLinkItself) {
    const auto link = root->status("linked-dir");
    ASSERT_TRUE(link);
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    // A path through linked-dir fails instead of following the link, and an empty path describes
    // the root itself.
    EXPECT_FALSE(root->status("linked-dir/anything"));
    EXPECT_EQ(root->linkText("escaping"), "../outside");
    EXPECT_TRUE(S_ISDIR(root->status("")->st_mode));
}

TEST_F(BeneathARoot, ResolvingFollowsLinksOnlyWhileTheyStayInside) {
    // linked-file is followed because its target stays in the root. escaping climbs out through
    // "..".
    EXPECT_NO_THROW((void)root->resolveInside("linked-file"));
    EXPECT_THROW((void)root->resolveInside("escaping"), std::system_error);
    EXPECT_THROW((void)root->resolveInside("linked-dir"), std::system_error);  // absolute target
}

TEST_F(BeneathARoot, MakesDirectoriesWithExactModesWhateverTheUmask) {
    // The umask is restored right after the call so later tests keep the original mask. Under 077
    // a plain creation gives 0755 & ~077 = 0700, as the next test shows, so 0755 here proves
    // makeDirectory overrides the mask.
    const mode_t previous = ::umask(077);
    root->makeDirectory("inner/made", 0755);
    ::umask(previous);
    EXPECT_EQ(root->status("inner/made")->st_mode & 07777, 0755u);
    EXPECT_THROW(root->makeDirectory("inner/made", 0755), std::system_error);
}

// The two steps apart: creation as the umask leaves it, then the exact mode, never given to
// a link or to anything but a directory.
TEST_F(BeneathARoot, CreatesADirectoryAndSetsItsModeAsTwoSteps) {
    const mode_t previous = ::umask(077);
    root->createDirectory("inner/made", 0755);
    ::umask(previous);
    EXPECT_EQ(root->status("inner/made")->st_mode & 07777, 0700u);
    root->setDirectoryMode("inner/made", 0755);
    EXPECT_EQ(root->status("inner/made")->st_mode & 07777, 0755u);

    const auto linkedBefore = std::filesystem::status(dir / "elsewhere").permissions();
    const auto fileBefore = std::filesystem::status(rootPath / "inner/file").permissions();
    // Refused for a link to a directory, a regular file and a missing name. The permission checks
    // after these show that neither the link's target nor the file changed.
    EXPECT_THROW(root->setDirectoryMode("linked-dir", 0777), std::system_error);
    EXPECT_THROW(root->setDirectoryMode("inner/file", 0777), std::system_error);
    EXPECT_THROW(root->setDirectoryMode("missing", 0777), std::system_error);
    EXPECT_TRUE(std::filesystem::status(dir / "elsewhere").permissions() == linkedBefore);
    EXPECT_TRUE(std::filesystem::status(rootPath / "inner/file").permissions() == fileBefore);
}

TEST_F(BeneathARoot, WritesAtomicallyWithTheExactModeAndLeavesNoTemporaryFile) {
    root->writeAtomically("record", test::bytesOf("first"), 0600);
    root->writeAtomically("record", test::bytesOf("second"), 0600);
    EXPECT_EQ(test::readFile(rootPath / "record"), test::bytesOf("second"));
    EXPECT_EQ(root->status("record")->st_mode & 07777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(rootPath)) ++entries;
    EXPECT_EQ(entries, 5);  // inner, three links, record, and nothing temporary
}

TEST_F(BeneathARoot, AMovedRootKeepsEveryAccessInTheDirectoryThatWasOpened) {
    std::filesystem::rename(rootPath, dir / "moved");
    std::filesystem::create_directory(rootPath);  // a new directory under the old name
    // The renamed directory receives the new folder, and the new directory at the old path gets
    // nothing. The handle is tied to the directory that was opened, not to its path.
    root->makeDirectory("after-move", 0700);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "moved/after-move"));
    EXPECT_FALSE(std::filesystem::exists(rootPath / "after-move"));
}

}  // namespace
}  // namespace tarnwick::platform
