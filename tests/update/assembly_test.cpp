/*
 * Drives assemble() over a temporary stage and checks what it writes under stage/Tarnwick.app, or
 * the message it ends with. Each test fills a PatchManifest of directories, files and symlinks and
 * maps chunk digests to slices of source files in FoundSlices. It can also name a baseline file
 * per path. describe() cuts content into 1 MiB chunks with digests, and locateIn() records where
 * each chunk already sits, so a test writes a source, describes the wanted file, locates its
 * chunks and then assembles. Failure cases are rows of a table, each changing one FailureScene,
 * some through a syscall fault or a callback run before each file. The clone test needs root to
 * loop-mount an XFS image and skips otherwise.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "platform/files.hpp"
#include "records/digest.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/process.hpp"
#include "tests/support/syscall_fault.hpp"
#include "tree/file_nodes.hpp"
#include "update/assembly.hpp"

namespace tarnwick {
namespace {

using test::outcomeOf;

// Chunk size the tests cut files at; describe() and every slice offset below assume it, so 2 MiB +
// 5 bytes becomes chunks of 1 MiB, 1 MiB and 5 bytes.
constexpr std::size_t chunkBytes = 1 << 20;

// A file of `count` 1 MiB chunks, each its own pseudo-random content.
std::vector<std::uint8_t> chunkedContent(int count, std::uint32_t seed) {
    return test::noiseBytes(static_cast<std::size_t>(count) * chunkBytes, seed);
}

// Builds the manifest entry for `bytes`: the whole-file digest plus one chunk per 1 MiB step.
// Empty content yields no chunks, which is how the tests describe empty files.
PatchFile describe(const std::string& path, const std::vector<std::uint8_t>& bytes, std::int64_t mode = 0644) {
    PatchFile file{path, mode, static_cast<std::int64_t>(bytes.size()), patchDigest(bytes), {}};
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunkBytes) {
        // The last chunk holds only the remainder, so a file of 2 MiB + 5 bytes ends with a 5-byte
        // chunk.
        const std::size_t length = std::min(chunkBytes, bytes.size() - offset);
        file.chunks.push_back({patchDigest(std::span(bytes.data() + offset, length)), static_cast<std::int64_t>(length)});
    }
    return file;
}

// Every chunk of `file` as found at the same offset in `source`. The pieces view the
// file's digests, so it must outlive them, as the offered manifest does in a pass.
void locateIn(PatchFile&&, const FileAt&, FoundSlices&) = delete;
void locateIn(const PatchFile& file, const FileAt& source, FoundSlices& pieces) {
    std::uint64_t offset = 0;
    for (const PatchChunk& chunk : file.chunks) {
        // try_emplace keeps the first slice placed for a digest, so repeated chunks are not
        // re-mapped; a test that needs another slice for a digest adds it itself or replaces it
        // with insert_or_assign.
        pieces.try_emplace(chunk.sha256, Slice{source, offset});
        // Offsets add up the chunk sizes, so each slice points where its chunk starts, provided
        // `source` is laid out as `file` describes.
        offset += static_cast<std::uint64_t>(chunk.bytes);
    }
}

// Gives each test its own temporary directory holding an empty stage/ and no bundle yet; run()
// assembles the fields into app and returns the outcome text, test::ok on success.
class Assembly : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"assembly"};
    std::filesystem::path app = dir / "stage/Tarnwick.app";
    PatchManifest manifest;
    FoundSlices pieces;
    Baselines baselines;

    // Only stage/ is created, because assembly refuses a bundle directory that already exists.
    void SetUp() override { std::filesystem::create_directory(dir / "stage"); }
    // Path-based overload with no callback before each file and no read-back options.
    std::string run() { return outcomeOf([&] { assemble(manifest, app, pieces, baselines); }); }
};

TEST_F(Assembly, BuildsDirectoriesFilesAndLinksFromSlices) {
    const auto content = chunkedContent(3, 1);
    test::writeFile(dir / "old/pack.bin", content);
    // The parent comes last, so the assembly must create parents before children whatever order
    // they are listed in.
    manifest.directories = {"Contents/Resources/Deep", "Contents", "Contents/Resources"};  // child first
    manifest.files = {describe("Contents/Resources/Deep/pack.bin", content, 0755),
                      describe("Contents/Resources/empty", {})};
    // The target leaves the bundle and must be stored as given, neither resolved nor refused.
    manifest.symlinks = {{"Contents/Escape", "../../outside/as/published"}};
    // Only the first file needs slices; the empty one has no chunks.
    locateIn(manifest.files[0], FileAt::of(dir / "old/pack.bin"), pieces);
    ASSERT_EQ(run(), test::ok);

    EXPECT_EQ(test::readFile(app / "Contents/Resources/Deep/pack.bin"), content);
    EXPECT_EQ(node(app / "Contents/Resources/Deep/pack.bin")->mode, 0755u);
    EXPECT_EQ(node(app / "Contents/Resources/empty")->size, 0);
    EXPECT_EQ(node(app / "Contents/Resources/empty")->mode, 0644u);
    // The empty string names the bundle root itself, which must also end up 0755.
    for (const char* directory : {"", "Contents", "Contents/Resources", "Contents/Resources/Deep"})
        EXPECT_EQ(node(app / directory)->mode, 0755u) << directory;
    EXPECT_EQ(std::filesystem::read_symlink(app / "Contents/Escape"), "../../outside/as/published");
}

TEST_F(Assembly, StartsFromABaselineAndCutsOrExtendsIt) {
    const auto longer = chunkedContent(4, 2);
    test::writeFile(dir / "old/long.bin", longer);
    const auto shorter = chunkedContent(1, 3);
    test::writeFile(dir / "old/short.bin", shorter);
    // The first 2 MiB + 5 bytes of longer: describe gives two full chunks that also exist in
    // long.bin and a 5-byte third chunk whose digest matches nothing located.
    std::vector<std::uint8_t> cut(longer.begin(), longer.begin() + 2 * chunkBytes + 5);
    std::vector<std::uint8_t> extended = shorter;
    const auto tail = chunkedContent(2, 4);
    extended.insert(extended.end(), tail.begin(), tail.end());
    // Holds the two chunks extended.bin gains beyond its 1 MiB baseline.
    test::writeFile(dir / "new-parts.bin", tail);

    manifest.directories = {"Contents"};
    manifest.files = {describe("Contents/cut.bin", cut), describe("Contents/extended.bin", extended)};
    const FileAt longFile = FileAt::of(dir / "old/long.bin");
    const FileAt shortFile = FileAt::of(dir / "old/short.bin");
    // The path is irrelevant here; these entries only give locateIn digest lists, and they are
    // named so they outlive pieces.
    const PatchFile longList = describe("", longer);
    const PatchFile shortList = describe("", shorter);
    const PatchFile tailList = describe("", tail);
    locateIn(longList, longFile, pieces);
    // The 5-byte chunk is the first 5 bytes at offset 2 MiB of long.bin, so a slice there covers
    // it.
    pieces.emplace(manifest.files[0].chunks[2].sha256, Slice{longFile, 2 * chunkBytes});
    locateIn(shortList, shortFile, pieces);
    locateIn(tailList, FileAt::of(dir / "new-parts.bin"), pieces);
    // cut.bin must shrink from its 4 MiB baseline to 2 MiB + 5 bytes; extended.bin must grow from
    // 1 MiB to 3 MiB with its new chunks read from new-parts.bin.
    baselines = {{"Contents/cut.bin", longFile}, {"Contents/extended.bin", shortFile}};
    ASSERT_EQ(run(), test::ok);
    EXPECT_EQ(test::readFile(app / "Contents/cut.bin"), cut);
    EXPECT_EQ(test::readFile(app / "Contents/extended.bin"), extended);
}

// With a map to fill, every file is read back as it is written: its digest is that of the
// finished file, baseline and cut included, under the finished file's device and inode.
TEST_F(Assembly, ReadsEachFileBackAsItIsWritten) {
    const auto longer = chunkedContent(4, 2);
    test::writeFile(dir / "old/long.bin", longer);
    const std::vector<std::uint8_t> cut(longer.begin(), longer.begin() + 2 * chunkBytes + 5);
    const auto fresh = chunkedContent(3, 6);
    test::writeFile(dir / "fresh.bin", fresh);
    manifest.directories = {"Contents"};
    manifest.files = {describe("Contents/cut.bin", cut), describe("Contents/fresh.bin", fresh),
                      describe("Contents/empty", {})};
    const FileAt longFile = FileAt::of(dir / "old/long.bin");
    const PatchFile longList = describe("", longer);
    locateIn(longList, longFile, pieces);
    pieces.emplace(manifest.files[0].chunks[2].sha256, Slice{longFile, 2 * chunkBytes});
    locateIn(manifest.files[1], FileAt::of(dir / "fresh.bin"), pieces);
    baselines = {{"Contents/cut.bin", longFile}};
    WrittenDigests written;
    // Directory-handle overload: stage/ is opened, the bundle is named inside it, there is no
    // callback before each file, and the options carry the map to fill, no wait callback and no
    // cache directory.
    ASSERT_EQ(outcomeOf([&] {
                  assemble(manifest, platform::Directory::open(dir / "stage"), "Tarnwick.app", pieces, baselines, {},
                           {&written, {}, nullptr});
              }),
              test::ok);
    // One entry per manifest file, the empty one and the cut one included.
    ASSERT_EQ(written.size(), manifest.files.size());
    for (const PatchFile& file : manifest.files) {
        struct stat info {};
        ASSERT_EQ(::stat((app / file.path).c_str(), &info), 0);
        const WrittenDigest& taken = written.at(file.path);
        // The cut file's entry must be the digest of the 2 MiB + 5 byte result, not of long.bin.
        EXPECT_EQ(digestString(taken.sha256), file.sha256) << file.path;
        // Device and inode must be those of the file at its final path, so the map identifies the
        // very file written.
        EXPECT_EQ(taken.device, info.st_dev) << file.path;
        EXPECT_EQ(taken.inode, info.st_ino) << file.path;
    }
}

// A file that is exactly one cache object, wanted by no other file, takes the object's
// inode; an object two files share is copied into each, so each keeps its own mode.
// The objects are where the plan found them, or still being downloaded (the plan lists no
// slice for them, and assembly waits for each before it is used).
enum class ObjectsAre { foundByThePlan, beingDownloaded };

class CacheObjects : public Assembly, public testing::WithParamInterface<ObjectsAre> {};

TEST_P(CacheObjects, AFileThatIsOneObjectIsLinkedAndASharedObjectIsCopied) {
    const std::vector<std::uint8_t> alone = test::noiseBytes(5000, 7);
    const std::vector<std::uint8_t> twice = test::noiseBytes(6000, 8);
    const ManifestDigest aloneDigest(patchDigest(alone));
    const ManifestDigest twiceDigest(patchDigest(twice));
    // Shared because both the slices and the assembly options hold this open directory; the
    // objects sit directly in dir, named by their digest text.
    const auto cache = std::make_shared<const platform::Directory>(platform::Directory::open(dir.path()));
    std::unordered_set<DigestView> downloading;
    for (const auto* bytes : {&alone, &twice}) {
        const ManifestDigest& digest = bytes == &alone ? aloneDigest : twiceDigest;
        // Written 0600, so a linked file must visibly take on the mode its manifest entry asks
        // for.
        test::writeFile(dir / digest.text(), *bytes, 0600);
        if (GetParam() == ObjectsAre::foundByThePlan) {
            // A slice at offset 0: each object is the whole of its file's only chunk.
            pieces.emplace(digest, Slice{FileAt{cache, digest.text()}, 0});
        } else {
            // Kept out of pieces, so the assembly learns of the object only from this set.
            downloading.insert(digest);
        }
    }
    manifest.directories = {"Contents"};
    // Two files share `twice` with different modes; only one file wants `alone`.
    manifest.files = {describe("Contents/alone", alone, 0755), describe("Contents/first", twice, 0644),
                      describe("Contents/second", twice, 0755)};
    WrittenDigests written;
    std::vector<std::string> awaited;
    ASSERT_EQ(outcomeOf([&] {
                  assemble(manifest, platform::Directory::open(dir / "stage"), "Tarnwick.app", pieces, {}, {},
                           {&written, [&](const PatchChunk& chunk) { awaited.push_back(chunk.sha256.text()); }, cache,
                            GetParam() == ObjectsAre::beingDownloaded ? &downloading : nullptr});
              }),
              test::ok);
    // One wait per use in manifest order: `alone` once, then `twice` for each of its two files.
    EXPECT_EQ(awaited, (std::vector<std::string>{aloneDigest.text(), twiceDigest.text(), twiceDigest.text()}))
        << "each object is waited for before it is used";
    // lstat, so a symlink at the path would report its own inode and fail the comparison.
    const auto inode = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_ino;
    };
    // Same inode means a hard link to the cache object, so the 0755 checked next is the object's
    // mode as well.
    EXPECT_EQ(inode(app / "Contents/alone"), inode(dir / aloneDigest.text()));
    EXPECT_EQ(node(app / "Contents/alone")->mode, 0755u);
    // Each sharer has its own inode, which is what lets first and second keep different modes.
    EXPECT_NE(inode(app / "Contents/first"), inode(dir / twiceDigest.text()));
    EXPECT_NE(inode(app / "Contents/second"), inode(dir / twiceDigest.text()));
    EXPECT_EQ(node(app / "Contents/first")->mode, 0644u);
    EXPECT_EQ(node(app / "Contents/second")->mode, 0755u);
    for (const PatchFile& file : manifest.files) {
        EXPECT_EQ(test::readFile(app / file.path), file.path == "Contents/alone" ? alone : twice) << file.path;
        // Linked and copied files alike get an entry in the read-back map.
        EXPECT_EQ(digestString(written.at(file.path).sha256), file.sha256) << "read back like a written file: " << file.path;
    }
}

INSTANTIATE_TEST_SUITE_P(Assembly, CacheObjects, testing::Values(ObjectsAre::foundByThePlan, ObjectsAre::beingDownloaded),
                         [](const testing::TestParamInfo<ObjectsAre>& row) {
                             // Suffixes the test names so that each parameter case can be told
                             // apart in output.
                             return row.param == ObjectsAre::foundByThePlan ? "FoundByThePlan" : "BeingDownloaded";
                         });

TEST_F(Assembly, ReportsWhatIsMissingOrChanged) {
    const auto content = chunkedContent(2, 5);
    test::writeFile(dir / "source.bin", content);
    manifest.files = {describe("pack.bin", content)};
    // With no slices at all, the first chunk cannot be found.
    EXPECT_EQ(run(), "Missing an update file.");

    // The failed run may have left the bundle behind, and an existing bundle is refused, so it
    // goes before the next run.
    std::filesystem::remove_all(app);
    locateIn(manifest.files[0], FileAt::of(dir / "source.bin"), pieces);
    // The second chunk's slice at offset 1 MiB now has only 10 of its bytes, which is reported as
    // a changed source rather than a missing one.
    std::filesystem::resize_file(dir / "source.bin", chunkBytes + 10);  // truncated after it was indexed
    EXPECT_EQ(run(), "A source file changed during the update. Try again.");
}

TEST_F(Assembly, RefusesAnExistingBundleOrFileInTheStagingArea) {
    const auto content = chunkedContent(1, 6);
    test::writeFile(dir / "source.bin", content);
    manifest.files = {describe("pack.bin", content)};
    locateIn(manifest.files[0], FileAt::of(dir / "source.bin"), pieces);
    std::filesystem::create_directory(app);
    EXPECT_EQ(run(), test::libraryError);  // the bundle directory must be new
    // remove suffices: the refused run left this directory empty.
    std::filesystem::remove(app);

    manifest.files.push_back(manifest.files[0]);  // the second write finds the first one's file
    // Creation is exclusive: a file already present at its path is not overwritten.
    EXPECT_EQ(run(), "Could not create a game file. Check the available disk space.");
}

TEST_F(Assembly, ABaselineThatIsALinkIsNotClonedAndTheFileIsWrittenInFull) {
    const auto content = chunkedContent(2, 7);
    test::writeFile(dir / "source.bin", content);
    std::filesystem::create_symlink(dir / "source.bin", dir / "link.bin");
    manifest.files = {describe("pack.bin", content)};
    locateIn(manifest.files[0], FileAt::of(dir / "source.bin"), pieces);
    // The baseline names a symlink to the real source; the assembly does not clone through it and
    // builds every chunk from slices instead, and the run still succeeds.
    baselines = {{"pack.bin", FileAt::of(dir / "link.bin")}};
    ASSERT_EQ(run(), test::ok);
    EXPECT_EQ(test::readFile(app / "pack.bin"), content);
}

// Swaps a directory of the stage between two files: the tampering that a writer through
// full paths would follow out of the stage.
class SwappedParent : public Assembly {
protected:
    // Places a swap could redirect writes into; both must be untouched after any run.
    std::filesystem::path outside = dir / "outside";
    std::filesystem::path victim = dir / "victim";

    void SetUp() override {
        Assembly::SetUp();
        std::filesystem::create_directory(outside);
        // Known content and mode 0600, so any write or chmod reaching it through a link would
        // show.
        test::writeFile(victim, "unrelated secret", 0600);
        const auto first = chunkedContent(1, 10);
        const auto second = chunkedContent(1, 11);
        test::writeFile(dir / "first.bin", first);
        test::writeFile(dir / "second.bin", second);
        manifest.directories = {"Contents", "Contents/Resources"};
        manifest.files = {describe("Contents/Resources/first.bin", first), describe("Contents/Resources/second.bin", second)};
        manifest.symlinks = {{"Contents/Resources/link", "first.bin"}};
        // first.bin is built from slices only, while second.bin also has a baseline, so the swap
        // lands before a file that would be cloned.
        locateIn(manifest.files[0], FileAt::of(dir / "first.bin"), pieces);
        const FileAt secondFile = FileAt::of(dir / "second.bin");
        locateIn(manifest.files[1], secondFile, pieces);
        baselines = {{"Contents/Resources/second.bin", secondFile}};  // the clone path too
    }

    std::string runSwapping(const std::function<void(const std::filesystem::path& resources)>& swap) {
        return outcomeOf([&] {
            // Only the callback for second.bin swaps Resources; every other path passes through
            // unchanged.
            assemble(manifest, app, pieces, baselines, [&](const std::string& path) {
                if (path == "Contents/Resources/second.bin") swap(app / "Contents/Resources");
            });
        });
    }

    // Nothing may appear in outside, and victim must keep its bytes and its 0600 mode.
    void expectNothingOutsideTheStageChanged() {
        EXPECT_TRUE(std::filesystem::is_empty(outside));
        EXPECT_EQ(test::readFile(victim), test::bytesOf("unrelated secret"));
        EXPECT_EQ(node(victim)->mode, 0600u);
    }
};

TEST_F(SwappedParent, ALinkInPlaceOfADirectoryStopsTheAssemblyWithoutWritingThrough) {
    const std::string outcome = runSwapping([&](const std::filesystem::path& resources) {
        // The real Resources moves away and a symlink to outside takes its name.
        std::filesystem::rename(resources, dir / "moved-away");
        std::filesystem::create_symlink(outside, resources);
    });
    EXPECT_EQ(outcome, "Unexpected game file type.");
    expectNothingOutsideTheStageChanged();
    // Nor is the file written into the moved directory, so the assembly does not keep writing
    // through the directory it had before the swap.
    EXPECT_FALSE(std::filesystem::exists(dir / "moved-away/second.bin"));
}

TEST_F(SwappedParent, ADirectoryHoldingAHardLinkNeverHasTheLinkedFileWritten) {
    const std::string outcome = runSwapping([&](const std::filesystem::path& resources) {
        std::filesystem::rename(resources, dir / "moved-away");
        std::filesystem::create_directory(resources);
        // A fresh Resources holds second.bin as a hard link to victim, so the exclusive create
        // fails instead of writing into victim.
        std::filesystem::create_hard_link(victim, resources / "second.bin");
    });
    EXPECT_EQ(outcome, "Could not create a game file. Check the available disk space.");
    expectNothingOutsideTheStageChanged();
}

// One bundle with one directory and one file of one chunk, and what one way of failing
// changes about it.
struct FailureScene {
    std::filesystem::path dir;
    // Computed from dir, which works only because dir is declared first and so is initialised
    // first.
    std::filesystem::path app = dir / "stage/Tarnwick.app";
    std::vector<std::uint8_t> content = chunkedContent(1, 20);
    PatchManifest manifest;
    FoundSlices pieces;
    BeforeEachFile beforeEachFile;
    // Set by rows that inject an errno into one syscall; left empty by rows that only change the
    // scene.
    std::optional<test::SyscallFault> fault;

    // Builds a scene that would succeed: stage/ exists, source.bin holds the one chunk and is
    // located, and the manifest lists Contents and Contents/pack.bin.
    explicit FailureScene(std::filesystem::path root) : dir(std::move(root)) {
        std::filesystem::create_directory(dir / "stage");
        test::writeFile(dir / "source.bin", content);
        manifest.directories = {"Contents"};
        manifest.files = {describe("Contents/pack.bin", content)};
        locateIn(manifest.files[0], FileAt::of(dir / "source.bin"), pieces);
    }

    // Just before the file is written, what `make` puts there stands where `relative` was.
    void replaceBeforeTheFile(const std::string& relative, std::function<void(const std::filesystem::path&)> make) {
        // Captures this, so the callback must not outlive the scene; the scenes that use it have
        // one file, so the rename into moved-away happens once.
        beforeEachFile = [this, relative, make = std::move(make)](const std::string&) {
            std::filesystem::rename(app / relative, dir / "moved-away");
            make(app / relative);
        };
    }
    // Just before the file is written, what `make` puts there stands where the file goes.
    void plantBeforeTheFile(std::function<void(const std::filesystem::path&)> make) {
        // `path` is relative to the bundle, so the thing is made exactly where the file is about
        // to be created.
        beforeEachFile = [this, make = std::move(make)](const std::string& path) { make(app / path); };
    }
    void slicesFrom(const std::filesystem::path& source) {
        // Cleared first so that no slice into source.bin survives.
        pieces.clear();
        locateIn(manifest.files[0], FileAt::of(source), pieces);
    }
};

struct FailureRow {
    const char* name;
    // A plain function pointer, so the table's lambdas capture nothing and reach the scene only
    // through their argument.
    void (*arrange)(FailureScene&);
    const char* expected;
};

constexpr const char* couldNotCreate = "Could not create a game file. Check the available disk space.";
constexpr const char* unexpectedType = "Unexpected game file type.";

// Each row starts from a fresh scene, changes just enough to cause one failure, and gives the
// exact outcome expected.
const FailureRow failureRows[] = {
    {"BundleAlreadyThere", [](FailureScene& s) { std::filesystem::create_directory(s.app); }, test::libraryError},
    {"DirectoryWithoutItsParent", [](FailureScene& s) { s.manifest.directories.push_back("Missing/Deep"); },
     test::libraryError},
    {"DirectoryModeNotSet", [](FailureScene& s) { s.fault = {SYS_fchmod, 0, "/Tarnwick.app/Contents", EPERM}; },
     "Could not install a game directory."},
    {"FileAlreadyThere", [](FailureScene& s) { s.manifest.files.push_back(s.manifest.files[0]); }, couldNotCreate},
    {"FileWithoutItsParent", [](FailureScene& s) { s.manifest.directories.clear(); }, couldNotCreate},
    {"NoSpaceForTheFile",
     [](FailureScene& s) {
         // Directly in the bundle, so that creating the file is the only open beneath it.
         s.manifest.directories.clear();
         // With no directories listed, the file must sit at the bundle root to have a parent at
         // all.
         s.manifest.files[0].path = "pack.bin";
         s.fault = {SYS_openat2, 0, "/Tarnwick.app", ENOSPC};
     },
     couldNotCreate},
    {"LinkWhereTheFileGoes",
     [](FailureScene& s) {
         // A symlink planted at the file's path must be refused, not followed to elsewhere.
         s.plantBeforeTheFile([&s](const auto& at) { std::filesystem::create_symlink(s.dir / "elsewhere", at); });
     },
     unexpectedType},
    {"FifoWhereTheFileGoes",
     [](FailureScene& s) { s.plantBeforeTheFile([](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }); },
     unexpectedType},
    {"LinkOnTheWayToTheFile",
     [](FailureScene& s) {
         // Contents becomes a link to the real directory, now moved away, so following it would
         // still reach a valid parent; it must be refused anyway.
         s.replaceBeforeTheFile("Contents",
                                [&s](const auto& at) { std::filesystem::create_symlink(s.dir / "moved-away", at); });
     },
     unexpectedType},
    {"FileOnTheWayToTheFile",
     [](FailureScene& s) {
         // A regular file where Contents was, so the path to pack.bin no longer runs through a
         // directory.
         s.replaceBeforeTheFile("Contents", [](const auto& at) { test::writeFile(at, "not a directory"); });
     },
     unexpectedType},
    {"ChunkWithoutASlice", [](FailureScene& s) { s.pieces.clear(); }, "Missing an update file."},
    {"SliceThroughALink",
     [](FailureScene& s) {
         std::filesystem::create_symlink(s.dir / "source.bin", s.dir / "link.bin");
         // The slices now name the link rather than source.bin, and reading a source through a
         // symlink fails as a read error.
         s.slicesFrom(s.dir / "link.bin");
     },
     "Could not read a game file."},
    {"SliceNotARegularFile",
     [](FailureScene& s) {
         // A fifo as the source is refused by its type.
         ASSERT_EQ(::mkfifo((s.dir / "fifo").c_str(), 0600), 0);
         s.slicesFrom(s.dir / "fifo");
     },
     unexpectedType},
    {"SliceShorterThanItsChunk", [](FailureScene& s) { std::filesystem::resize_file(s.dir / "source.bin", 10); },
     "A source file changed during the update. Try again."},
    {"WriteFails", [](FailureScene& s) { s.fault = {SYS_copy_file_range, 2, "/Contents/pack.bin", EIO}; },
     test::libraryError},
    {"TruncateFails", [](FailureScene& s) { s.fault = {SYS_ftruncate, 0, "/Contents/pack.bin", EIO}; },
     test::libraryError},
    {"FileModeNotSet", [](FailureScene& s) { s.fault = {SYS_fchmod, 0, "/Contents/pack.bin", EPERM}; },
     "Could not set game file permissions."},
    {"LinkCannotBeCreated", [](FailureScene& s) { s.manifest.symlinks = {{"Contents/pack.bin", "elsewhere"}}; },
     test::libraryError},
};

// Every way the assembly can fail ends it with its own message (or the platform's error,
// where that is the one to pass on).
class AssemblyFailure : public testing::TestWithParam<FailureRow> {
protected:
    platform::TemporaryDirectory dir{"assembly-failure"};
    // Built after dir, since members initialise in declaration order and the scene needs that
    // directory.
    FailureScene scene{dir.path()};

    // No baselines, so the one file is built from slices alone.
    std::string run() {
        return outcomeOf([&] { assemble(scene.manifest, scene.app, scene.pieces, {}, scene.beforeEachFile); });
    }
};

TEST_P(AssemblyFailure, EndsWithItsMessage) {
    GetParam().arrange(scene);
    // Rows without a fault run directly.
    if (!scene.fault) {
        EXPECT_EQ(run(), GetParam().expected);
        return;
    }
    std::string outcome;
    // A result of zero means the row's syscall fault never came into play, so any outcome it got
    // came from something else.
    EXPECT_GT(test::runWithFault(*scene.fault, [&] { outcome = run(); }), 0) << "the fault never came into play";
    EXPECT_EQ(outcome, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Conditions, AssemblyFailure, testing::ValuesIn(failureRows), test::RowName());

// A small XFS file system with reflinks, loop-mounted for the test's duration.
class ReflinkVolume {
public:
    // On any failure it leaves ready false and a reason in why, so the test can skip rather than
    // fail.
    ReflinkVolume() {
        if (::geteuid() != 0) {
            why = "mounting a loop device needs root";
            return;
        }
        image = dir / "xfs.img";
        mountPoint = dir / "mnt";
        std::filesystem::create_directory(mountPoint);
        // Creates the image file, then sizes it to 400 MiB for mkfs.
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 400u << 20);
        // reflink=1 gives the file system the shared extents that cloning relies on.
        const auto made = test::runProcess("/sbin/mkfs.xfs", {"-q", "-m", "reflink=1", image.string()});
        if (made.status != 0) {
            why = "mkfs.xfs failed: " + made.err;
            return;
        }
        const auto mounted = test::runProcess("/bin/mount", {"-o", "loop", image.string(), mountPoint.string()});
        if (mounted.status != 0) {
            why = "loop mount failed: " + mounted.err;
            return;
        }
        ready = true;
    }
    // Unmounts only what was mounted; the body runs before the dir member is destroyed, so the
    // unmount comes first.
    ~ReflinkVolume() {
        if (ready) (void)test::runProcess("/bin/umount", {mountPoint.string()});
    }

    platform::TemporaryDirectory dir{"reflink"};
    std::filesystem::path image;
    std::filesystem::path mountPoint;
    bool ready = false;
    std::string why;
};

// Asks FIEMAP for up to 64 extents of the whole file and reports whether any is shared; a failed
// ioctl, including one on a descriptor that never opened, gives false.
bool sharesExtents(const std::filesystem::path& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // vector zero-fills, so fm_start and every field not set below start at zero.
    std::vector<std::uint8_t> buffer(sizeof(fiemap) + 64 * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    // SYNC flushes pending writes first, so extents not yet allocated are still reported.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 64;
    if (::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0) return false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) return true;
    return false;
}

TEST(AssemblyClone, ClonesTheBaselineAndWritesOnlyChangedChunks) {
    ReflinkVolume volume;
    if (!volume.ready) GTEST_SKIP() << "no reflink volume here: " << volume.why;
    const std::filesystem::path root = volume.mountPoint;
    auto before = chunkedContent(6, 8);
    test::writeFile(root / "old.bin", before);
    auto after = before;
    const auto changed = chunkedContent(1, 9);
    // Only chunk 2, bytes 2 MiB to 3 MiB, changes; the other five chunks match old.bin.
    std::copy(changed.begin(), changed.end(), after.begin() + 2 * chunkBytes);
    test::writeFile(root / "patch.bin", changed);

    PatchManifest manifest;
    manifest.files = {describe("pack.bin", after)};
    FoundSlices pieces;
    const FileAt old = FileAt::of(root / "old.bin");
    const PatchFile beforeList = describe("", before);
    locateIn(beforeList, old, pieces);
    // The new chunk 2 is served from patch.bin at offset 0; insert_or_assign replaces any slice
    // already held for that digest.
    pieces.insert_or_assign(manifest.files[0].chunks[2].sha256, Slice{FileAt::of(root / "patch.bin"), 0});
    std::filesystem::create_directory(root / "stage");
    // old.bin is the baseline, so the result is a clone of it with only chunk 2 written.
    assemble(manifest, root / "stage/Tarnwick.app", pieces, {{"pack.bin", old}});

    EXPECT_EQ(test::readFile(root / "stage/Tarnwick.app/pack.bin"), after);
    EXPECT_TRUE(sharesExtents(root / "stage/Tarnwick.app/pack.bin")) << "the unchanged chunks should be shared";
}

}  // namespace
}  // namespace tarnwick
