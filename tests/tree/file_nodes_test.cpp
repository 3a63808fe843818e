/*
 * Tests the file-system helpers. node describes a path without following a link. openRegular,
 * readSlice and fileDigest open and read only regular files. tree lists a bundle's entries up to a
 * count limit, and privateDirectory prepares a state directory. Failures come back from outcomeOf
 * as message strings, which are compared with the user-facing texts. A FIFO fixture covers the
 * case where a plain open would block.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/digest.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {
namespace {

using test::outcomeOf;

constexpr const char* cannotRead = "Could not read a game file.";
constexpr const char* unexpectedType = "Unexpected game file type.";

class FileNodes : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"file-nodes"};

    // Creates a FIFO in the temporary directory; if mkfifo does not return 0, it records a failure
    // without stopping the test.
    std::filesystem::path fifo(const char* name) {
        const auto path = dir / name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
        return path;
    }
};

TEST_F(FileNodes, NodeDescribesThePathItself) {
    test::writeFile(dir / "tool", "12345", 0755);
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink("folder", dir / "to-folder");
    std::filesystem::create_symlink("nowhere/at/all", dir / "dangling");

    // A missing path gives an empty result rather than a failure.
    EXPECT_FALSE(node(dir / "missing"));
    const auto tool = node(dir / "tool");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->type, NodeType::regular);
    EXPECT_EQ(tool->size, 5);
    EXPECT_EQ(tool->mode, 0755u);
    EXPECT_EQ(node(dir / "folder")->type, NodeType::directory);
    EXPECT_EQ(node(dir / "to-folder")->type, NodeType::link);
    // For a link, size is the length of its target text: "folder" has 6 characters.
    EXPECT_EQ(node(dir / "to-folder")->size, 6);
    // A link whose target does not exist is still reported as a link, because the path itself is
    // described.
    EXPECT_EQ(node(dir / "dangling")->type, NodeType::link);
    EXPECT_EQ(node(fifo("pipe"))->type, NodeType::other);

    // Mode keeps the set-user-ID bit as well as the permission bits, so 04755 reads back as 04755.
    ASSERT_EQ(::chmod((dir / "tool").c_str(), 04755), 0);
    EXPECT_EQ(node(dir / "tool")->mode, 04755u);
}

TEST_F(FileNodes, OpenRegularRefusesLinksDirectoriesAndFifosWithoutBlocking) {
    test::writeFile(dir / "file", "x");
    std::filesystem::create_symlink("file", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(outcomeOf([&] { (void)openRegular(dir / "file"); }), test::ok);
    // A link to a readable file is refused as unreadable rather than followed; a missing path
    // gives the same message.
    EXPECT_EQ(outcomeOf([&] { (void)openRegular(dir / "link"); }), cannotRead);
    EXPECT_EQ(outcomeOf([&] { (void)openRegular(dir / "missing"); }), cannotRead);
    EXPECT_EQ(outcomeOf([&] { (void)openRegular(dir / "folder"); }), unexpectedType);
    // A plain open for reading on a FIFO waits for a writer, so this check returning at all shows
    // that openRegular does not wait there.
    EXPECT_EQ(outcomeOf([&] { (void)openRegular(fifo("pipe")); }), unexpectedType);
}

TEST_F(FileNodes, ReadSliceReturnsWhatExistsUpToTheCount) {
    test::writeFile(dir / "file", "0123456789");
    const FileHandle handle = openRegular(dir / "file");
    EXPECT_EQ(readSlice(handle, 2, 3), test::bytesOf("234"));
    // From offset 8 only two of the ten bytes remain, so asking for five yields two. At or past
    // the end, the result is empty rather than an error.
    EXPECT_EQ(readSlice(handle, 8, 5), test::bytesOf("89"));
    EXPECT_TRUE(readSlice(handle, 10, 4).empty());
    EXPECT_TRUE(readSlice(handle, 1'000'000, 4).empty());
    EXPECT_EQ(readSlice(handle, 0, 10), test::bytesOf("0123456789"));
}

TEST_F(FileNodes, FileDigestHashesTheWholeFile) {
    test::writeFile(dir / "empty", "");
    // Compared against a fixed string, so the empty case is checked against a value that does not
    // come from patchDigest.
    EXPECT_EQ(fileDigest(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Exactly 2 MiB, then an odd size just over 5,000,000 bytes, each compared with patchDigest
    // over the same bytes held in memory.
    for (const std::size_t size : {std::size_t{2'097'152}, std::size_t{5'000'001}}) {
        const auto bytes = test::noiseBytes(size, 7);
        test::writeFile(dir / "big", bytes);
        EXPECT_EQ(fileDigest(dir / "big"), patchDigest(bytes)) << size;
    }
    std::filesystem::create_symlink("big", dir / "link");
    // Like openRegular, fileDigest refuses a link and a FIFO with the same two messages.
    EXPECT_EQ(outcomeOf([&] { (void)fileDigest(dir / "link"); }), cannotRead);
    EXPECT_EQ(outcomeOf([&] { (void)fileDigest(fifo("pipe")); }), unexpectedType);
}

TEST_F(FileNodes, TreeListsEverythingWithoutEnteringLinks) {
    const auto root = dir / "root";
    test::writeFile(root / "Contents/Info.plist", "p");
    test::writeFile(root / "Contents/.hidden", "h");
    std::filesystem::create_directories(root / "Contents/Empty");
    test::writeFile(dir / "outside/secret", "s");
    std::filesystem::create_symlink(dir / "outside", root / "Contents/Escape");
    ::mkfifo((root / "pipe").c_str(), 0644);

    // Keys are paths relative to the root. The root itself, the link's outside target and anything
    // under that target are absent, while the hidden file, the empty directory and the FIFO are
    // listed.
    const TreeMap expected{{"Contents", NodeType::directory},     {"Contents/Info.plist", NodeType::regular},
                           {"Contents/.hidden", NodeType::regular}, {"Contents/Empty", NodeType::directory},
                           {"Contents/Escape", NodeType::link},    {"pipe", NodeType::other}};
    EXPECT_EQ(tree(root), expected);
    EXPECT_TRUE(tree(root / "Contents/Empty").empty());
}

TEST_F(FileNodes, TreeRefusesABadRootAndStopsAtTheLimit) {
    std::filesystem::create_directory(dir / "root");
    std::filesystem::create_symlink("root", dir / "link-to-root");
    test::writeFile(dir / "file", "x");
    // A link to a real directory, a missing path and a regular file are each refused as the root.
    for (const char* bad : {"link-to-root", "missing", "file"})
        EXPECT_EQ(outcomeOf([&] { (void)tree(dir / bad); }), "Invalid game directory.") << bad;

    for (int i = 0; i < 4; ++i) std::filesystem::create_directory(dir / "root" / std::to_string(i));
    // The limit is inclusive: four directories pass a limit of 4 and fail a limit of 3.
    EXPECT_EQ(tree(dir / "root", 4).size(), 4u);
    EXPECT_EQ(outcomeOf([&] { (void)tree(dir / "root", 3); }), "The installed bundle contains unexpected files.");
}

TEST_F(FileNodes, PrivateDirectoryCreatesOrAcceptsOnlyARealDirectory) {
    const auto created = dir / "state";
    // A missing directory is created with mode 0700.
    privateDirectory(created);
    EXPECT_EQ(node(created)->mode, 0700u);

    std::filesystem::create_directory(dir / "open");
    std::filesystem::permissions(dir / "open", static_cast<std::filesystem::perms>(0755));
    privateDirectory(dir / "open");
    EXPECT_EQ(node(dir / "open")->mode, 0755u);  // an existing directory is left as it is

    std::filesystem::create_symlink("open", dir / "link");
    test::writeFile(dir / "file", "x");
    // A link to a directory is refused rather than followed, and so is a regular file.
    EXPECT_EQ(outcomeOf([&] { privateDirectory(dir / "link"); }), "The update folder is unavailable.");
    EXPECT_EQ(outcomeOf([&] { privateDirectory(dir / "file"); }), "The update folder is unavailable.");
    // The missing parent is not created, so the failure is the library's own error rather than the
    // folder message.
    EXPECT_EQ(outcomeOf([&] { privateDirectory(dir / "no/parent"); }), test::libraryError);
}

}  // namespace
}  // namespace tarnwick
