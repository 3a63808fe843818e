/*
 * Tests that locatePieces builds a reuse plan for a four-file manifest from digest-named objects
 * in the partial-objects cache and from app folders given as sources. Each test fills the
 * fixture's temporary directory, calls plan(), and checks three results: which chunk digests are
 * found as pieces, which stay missing, and which manifest paths get a baseline file. SetUp must
 * run before plan(), because plan() dereferences root and uses the cache directory opened there.
 */
#include <gtest/gtest.h>

#include "records/digest.hpp"
#include "tests/support/fixtures.hpp"
#include "update/reuse_plan.hpp"

namespace tarnwick {
namespace {

// Small files of one chunk each, so each digest names a whole file.
PatchFile oneChunkFile(const std::string& path, const std::string& content) {
    // The content's digest serves as both the file's digest and its only chunk's digest, and the
    // size is the content length in bytes.
    const std::string digest = patchDigest(content);
    return {path, 0644, static_cast<std::int64_t>(content.size()), digest,
            {{digest, static_cast<std::int64_t>(content.size())}}};
}

class ReusePlanTest : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"reuse-plan"};
    PatchManifest manifest;
    std::shared_ptr<const platform::Directory> cache;
    std::optional<platform::Directory> root;

    void SetUp() override {
        // The cache folder is created first so that root->subdirectory() below has a folder to
        // open.
        std::filesystem::create_directories(dir / "v2/partial-objects");
        root.emplace(platform::Directory::open(dir.path()));
        cache = std::make_shared<const platform::Directory>(root->subdirectory("v2/partial-objects"));
        // "Contents/a-again" has the same content as "Contents/a", so two files share one digest,
        // and that digest should be wanted only once.
        manifest.files = {oneChunkFile("Contents/a", "alpha"), oneChunkFile("Contents/b", "bravo"),
                          oneChunkFile("Contents/c", "charlie"), oneChunkFile("Contents/a-again", "alpha")};
    }

    // Defaults to no sources and Clones::shareSpace; no test creates the "offered/Tarnwick.app"
    // folder.
    ReusePlan plan(const std::vector<ChunkSource>& sources = {}, Clones clones = Clones::shareSpace) {
        return locatePieces(manifest, "offered/Tarnwick.app", sources, *root, cache, clones);
    }
    void writeObject(const std::string& name, const std::string& content) {
        test::writeFile(dir / "v2/partial-objects" / name, content);
    }
    [[nodiscard]] bool objectExists(const std::string& name) const {
        return std::filesystem::exists(dir / "v2/partial-objects" / name);
    }
};

TEST_F(ReusePlanTest, PartialObjectsAreReusedOnlyWhenTheyAreWhatTheirNameSays) {
    // There are four kinds of cache entry: a correct object, one whose content does not match its
    // digest name, a valid object no manifest file needs, and a file whose name is no digest.
    writeObject(patchDigest("alpha"), "alpha");
    writeObject(patchDigest("bravo"), "brav");           // one byte short
    writeObject(patchDigest("unwanted"), "unwanted");
    writeObject("notes.txt", "not an object");
    const ReusePlan found = plan();
    ASSERT_EQ(found.pieces.size(), 1u);
    const ManifestDigest alpha(patchDigest("alpha"));
    // A piece found in the cache is named by its object name, not by a manifest path.
    EXPECT_EQ(found.pieces.at(alpha).file.path, patchDigest("alpha"));
    // The mismatched object and the unneeded object are both expected to be deleted, while the
    // file with a non-digest name is left alone.
    EXPECT_FALSE(objectExists(patchDigest("bravo")));
    EXPECT_FALSE(objectExists(patchDigest("unwanted")));
    EXPECT_TRUE(objectExists("notes.txt"));
    std::vector<std::string> missing;
    for (const PatchChunk& chunk : found.missing) missing.push_back(chunk.sha256.text());
    EXPECT_EQ(missing, (std::vector<std::string>{patchDigest("bravo"), patchDigest("charlie")}))
        << "in the order the files need them, alpha wanted once although two files hold it";
    EXPECT_TRUE(found.baselines.empty());
}

TEST_F(ReusePlanTest, SourcesAreSearchedInOrderAndTheFirstGivesEachBaseline) {
    // The first source gives bravo at its listed path and charlie at a path the manifest does not
    // list, while the second source gives a different b and the only alpha.
    test::writeFile(dir / "first/Tarnwick.app/Contents/b", "bravo");
    test::writeFile(dir / "first/Tarnwick.app/Contents/unlisted", "charlie");  // indexed, never a baseline
    test::writeFile(dir / "second/Tarnwick.app/Contents/b", "a longer other");
    test::writeFile(dir / "second/Tarnwick.app/Contents/a", "alpha");
    const ReusePlan found = plan({{"missing/Tarnwick.app", nullptr},  // cannot be walked: skipped
                                  {"first/Tarnwick.app", nullptr},
                                  {"second/Tarnwick.app", nullptr}});
    EXPECT_TRUE(found.missing.empty());
    const ManifestDigest charlie(patchDigest("charlie"));
    // Charlie is matched by content, so a file at an unlisted path still supplies the piece.
    EXPECT_EQ(found.pieces.at(charlie).file.path, "Contents/unlisted");
    const FileAt& baseline = found.baselines.at("Contents/b");
    EXPECT_EQ(baseline.root->status(baseline.path)->st_size, 5) << "the first source's file, not the second's";
    EXPECT_FALSE(found.baselines.contains("Contents/unlisted"));
    // A later source can give a baseline for a path that no earlier source holds.
    EXPECT_TRUE(found.baselines.contains("Contents/a"));

    // Every chunk is still located with Clones::copyEverything, but no baselines are expected.
    const ReusePlan copying = plan({{"first/Tarnwick.app", nullptr}, {"second/Tarnwick.app", nullptr}},
                                   Clones::copyEverything);
    EXPECT_TRUE(copying.missing.empty());
    EXPECT_TRUE(copying.baselines.empty()) << "where a clone copies every byte, no file starts from a baseline";
}

TEST_F(ReusePlanTest, AFullCacheWalksNoSource) {
    // With every needed digest already cached, the source is not consulted, so its Contents/b does
    // not become a baseline.
    for (const char* content : {"alpha", "bravo", "charlie"}) writeObject(patchDigest(content), content);
    test::writeFile(dir / "first/Tarnwick.app/Contents/b", "bravo");
    const ReusePlan found = plan({{"first/Tarnwick.app", nullptr}});
    EXPECT_TRUE(found.missing.empty());
    EXPECT_TRUE(found.baselines.empty());
}

}  // namespace
}  // namespace tarnwick
