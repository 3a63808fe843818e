/*
 * Tests verifyPatch, which compares a bundle on disk with its manifest of files, links and modes,
 * checks the identity in Info.plist, and verifies the bundle's seal against a public key. Each
 * table row changes a freshly sealed and published bundle and states the expected outcome for both
 * forms, installed and published. The edge tests pin the order of the checks, such as listing the
 * tree before any hashing and judging the mode before reading bytes. verifyStaged is tested last:
 * digests recorded while files were written stand in for rereading them, but only for the very
 * same file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "platform/files.hpp"
#include "records/digest.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/game_bundle.hpp"
#include "tree/installed_game.hpp"

namespace tarnwick {
namespace {

using test::outcomeOf;

constexpr const char* missingOrUnexpected = "The installed game contains missing or unexpected files.";
constexpr const char* directoryRepair = "An installed game directory needs repair.";
constexpr const char* linkRepair = "An installed game link needs repair.";
constexpr const char* invalidLink = "The update contains an invalid link target.";
constexpr const char* fileRepair = "An installed game file needs repair.";
constexpr const char* badPermissions = "An exported file has incorrect permissions.";
constexpr const char* chunkMismatch = "The published chunk list does not match the game.";
constexpr const char* fileHashMismatch = "The published file hash does not match the game.";
constexpr const char* notTheGame = "The update does not contain the Tarnwick beta game.";
constexpr const char* badSignature = "The game's macOS signature could not be verified.";

// Returns a reference so a row can alter the manifest entry in place; a path that is not in the
// fixture throws std::logic_error, which fails the row.
PatchFile& fileNamed(PatchManifest& manifest, std::string_view path) {
    for (PatchFile& file : manifest.files)
        if (file.path == path) return file;
    throw std::logic_error("no such file in the fixture");
}

// Replaces a link on disk and in the manifest alike, so only the target is on trial.
void relink(test::GameBundle& game, const std::string& path, const std::string& target) {
    // Used by rows whose target leaves the bundle, is absolute, names the bundle root, or dangles.
    // Each is refused as an invalid link even though disk and manifest agree.
    std::filesystem::remove(game.root / path);
    std::filesystem::create_symlink(target, game.root / path);
    bool listed = false;
    for (PatchLink& link : game.manifest.symlinks)
        if (link.path == path) listed = (link.target = target, true);
    // A path not yet listed as a link gets a new manifest entry, so disk and manifest still agree.
    if (!listed) game.manifest.symlinks.push_back({path, target});
}

// installed and publisher hold the outcome expected from each form, where test::ok means that form
// accepts the change.
struct BundleCase {
    const char* name;
    std::function<void(test::GameBundle&)> change;
    const char* installed;
    const char* publisher;
};

class VerifyPatch : public testing::TestWithParam<BundleCase> {
protected:
    test::GameBundle game;
    // Runs the check with the fixture's seal key and returns its outcome as a string.
    std::string verify(BundleForm form) {
        return outcomeOf([&] { verifyPatch(game.manifest, game.root, form, game.sealKey.publicKey()); });
    }
};

TEST_P(VerifyPatch, InBothForms) {
    // Seals and publishes first, so every row starts from a bundle that both forms accept, as the
    // first row shows.
    game.sealAndPublish();
    GetParam().change(game);
    EXPECT_EQ(verify(BundleForm::installed), GetParam().installed) << "installed check";
    EXPECT_EQ(verify(BundleForm::published), GetParam().publisher) << "publisher check";
}

// Where the two outcomes differ, they show what each form judges. Only the installed form refuses
// a directory at 0700, or a file whose mode on disk differs from a listed 0755 or 0644. Only the
// publisher form refuses a chunk list that runs past the file's end, and it reports a changed byte
// as a chunk mismatch.
const BundleCase bundleCases[] = {
    {"published_bundle", [](test::GameBundle&) {}, test::ok, test::ok},
    {"extra_file", [](test::GameBundle& g) { test::writeFile(g.root / "Contents/Resources/notes.txt", "mine"); },
     missingOrUnexpected, missingOrUnexpected},
    {"missing_file", [](test::GameBundle& g) { std::filesystem::remove(g.root / "Contents/Resources/empty.cfg"); },
     missingOrUnexpected, missingOrUnexpected},
    {"directory_mode_0700",
     [](test::GameBundle& g) { ::chmod((g.root / "Contents/Resources").c_str(), 0700); }, directoryRepair, test::ok},
    {"directory_swapped_for_file",
     [](test::GameBundle& g) {
         // Frameworks becomes a regular file at the same path, so the type check on a listed
         // directory fails.
         std::filesystem::remove_all(g.root / "Contents/Frameworks");
         test::writeFile(g.root / "Contents/Frameworks", "");
         test::writeFile(g.root / "Contents/Spare", "");  // keeps the entry count equal
     },
     directoryRepair, directoryRepair},
    {"link_text_changed",
     [](test::GameBundle& g) {
         std::filesystem::remove(g.root / "Contents/Frameworks/world.pak");
         // The new target lies inside the bundle and exists, so only the difference from the
         // manifest's target text is judged.
         std::filesystem::create_symlink("../Resources/empty.cfg", g.root / "Contents/Frameworks/world.pak");
     },
     linkRepair, linkRepair},
    {"link_swapped_for_file",
     [](test::GameBundle& g) {
         std::filesystem::remove(g.root / "Contents/Frameworks/world.pak");
         // A regular file at the link's path is judged as a link needing repair, not as an
         // unexpected file.
         test::writeFile(g.root / "Contents/Frameworks/world.pak", "x");
     },
     linkRepair, linkRepair},
    {"link_leaving_the_bundle", [](test::GameBundle& g) { relink(g, "Contents/Frameworks/world.pak", "../../.."); },
     invalidLink, invalidLink},
    {"absolute_link", [](test::GameBundle& g) { relink(g, "Contents/Frameworks/world.pak", "/etc"); }, invalidLink,
     invalidLink},
    {"link_to_the_bundle_root", [](test::GameBundle& g) { relink(g, "Contents/Frameworks/world.pak", "../.."); },
     invalidLink, invalidLink},
    {"dangling_link", [](test::GameBundle& g) { relink(g, "Contents/Frameworks/world.pak", "../Resources/gone"); },
     invalidLink, invalidLink},
    {"file_swapped_for_link",
     [](test::GameBundle& g) {
         std::filesystem::remove(g.root / "Contents/Resources/empty.cfg");
         // A link standing where a regular file is listed fails the file check, even though it
         // points at a file.
         std::filesystem::create_symlink("world.pak", g.root / "Contents/Resources/empty.cfg");
     },
     fileRepair, fileRepair},
    {"file_swapped_for_fifo",
     [](test::GameBundle& g) {
         // The FIFO gets the same verdict, and both checks return rather than block on it.
         std::filesystem::remove(g.root / "Contents/Resources/empty.cfg");
         ::mkfifo((g.root / "Contents/Resources/empty.cfg").c_str(), 0644);
     },
     fileRepair, fileRepair},
    {"file_size_changed", [](test::GameBundle& g) { test::writeFile(g.root / "Contents/Resources/empty.cfg", "x"); },
     fileRepair, fileRepair},
    {"one_byte_changed",
     [](test::GameBundle& g) {
         auto bytes = test::readFile(g.root / "Contents/Resources/world.pak");
         // Assumes the fixture's world.pak is longer than 4,000,000 bytes. One flipped byte keeps
         // the size and mode, so only the content shows the change.
         bytes[4'000'000] ^= 0x55;
         test::writeFile(g.root / "Contents/Resources/world.pak", bytes);
     },
     fileRepair, chunkMismatch},
    {"executable_listed_as_0644",
     [](test::GameBundle& g) { fileNamed(g.manifest, "Contents/MacOS/Tarnwick").mode = 0644; }, fileRepair,
     badPermissions},
    {"on_disk_0744_listed_as_0755",
     [](test::GameBundle& g) { ::chmod((g.root / "Contents/MacOS/Tarnwick").c_str(), 0744); }, fileRepair, test::ok},
    {"on_disk_0600_listed_as_0644",
     [](test::GameBundle& g) { ::chmod((g.root / "Contents/Resources/world.pak").c_str(), 0600); }, fileRepair,
     test::ok},
    {"chunk_list_past_end_of_file",
     [](test::GameBundle& g) {
         PatchFile& file = fileNamed(g.manifest, "Contents/Resources/world.pak");
         // The installed form still passes here; only the publisher form refuses the longer chunk
         // list.
         file.chunks.back().bytes += 10;  // the size check still sees the real file size
     },
     test::ok, chunkMismatch},
    {"whole_file_digest_wrong",
     [](test::GameBundle& g) { fileNamed(g.manifest, "Contents/Resources/world.pak").sha256 = patchDigest("x"); },
     fileRepair, fileHashMismatch},
    {"other_bundle_identifier",
     [](test::GameBundle& g) {
         test::writeFile(g.root / "Contents/Info.plist", test::infoPlist("com.example.other"));
         // Reseals and republishes after the change, so the identity check decides the result, not
         // the seal or a file check.
         g.sealAndPublish();
     },
     notTheGame, notTheGame},
    {"binary_info_plist",
     [](test::GameBundle& g) {
         test::writeFile(g.root / "Contents/Info.plist", test::infoPlist("com.corvelle.tarnwick", true));
         // The same identifier in binary plist form, resealed and republished, is accepted by both
         // forms.
         g.sealAndPublish();
     },
     test::ok, test::ok},
    {"unsealed_change",
     [](test::GameBundle& g) {
         test::writeFile(g.root / "Contents/Resources/empty.cfg", "now with content");
         // The manifest agrees with the tree, so the mismatch is found at the seal rather than at
         // a file check.
         g.publish();  // the manifest follows the change, the seal does not
     },
     badSignature, badSignature},
    {"sealed_with_another_key",
     [](test::GameBundle& g) {
         const test::TestKey other(g.dir / "other.pub");
         // A well-formed payload over the current tree, wrapped with another key, so only the key
         // is wrong.
         const std::string payload = "{\"treeSHA256\":\"" + sealTreeDigest(g.root, hashEveryFile) + "\"}";
         test::writeFile(g.root / sealFile, other.envelope(payload));
         g.publish();
     },
     badSignature, badSignature},
};

INSTANTIATE_TEST_SUITE_P(Bundles, VerifyPatch, testing::ValuesIn(bundleCases), test::RowName());

TEST(VerifyPatchEdges, UnsealedBundleIsRefusedAtTheSignature) {
    test::GameBundle game;
    // Published but never sealed: the manifest matches the tree, so the missing seal is what
    // fails.
    game.publish();
    EXPECT_EQ(outcomeOf([&] { verifyPatch(game.manifest, game.root, BundleForm::installed, game.sealKey.publicKey()); }), badSignature);
}

TEST(VerifyPatchEdges, LauncherWithoutSealKeyAcceptsNoBundle) {
    test::GameBundle game;
    game.sealAndPublish();
    // A correctly sealed bundle is still refused when the public key is empty.
    EXPECT_EQ(outcomeOf([&] { verifyPatch(game.manifest, game.root, BundleForm::published, PublicKey{}); }), badSignature);
}

TEST(VerifyPatchEdges, EmptyManifestAndEmptyBundleAreJudgedByIdentity) {
    const platform::TemporaryDirectory dir("empty-bundle");
    std::filesystem::create_directory(dir / "Tarnwick.app");
    // Both sides are empty, so the tree comparison passes. The missing identity then decides the
    // outcome before the empty key could fail the seal.
    EXPECT_EQ(outcomeOf([&] { verifyPatch(PatchManifest{}, dir / "Tarnwick.app", BundleForm::installed, PublicKey{}); }), notTheGame);
}

TEST(VerifyPatchEdges, RootMustBeARealDirectory) {
    test::GameBundle game;
    game.sealAndPublish();
    // The link leads to a valid bundle, yet the path given must itself be a directory.
    std::filesystem::create_symlink(game.root, game.dir / "Linked.app");
    EXPECT_EQ(outcomeOf([&] { verifyPatch(game.manifest, game.dir / "Linked.app", BundleForm::installed, game.sealKey.publicKey()); }),
              "Invalid game directory.");
}

TEST(VerifyPatchEdges, ExtraFileIsFoundBeforeAnyHashing) {
    test::GameBundle game;
    game.sealAndPublish();
    test::writeFile(game.root / "Contents/extra", "x");
    ::chmod((game.root / "Contents/Resources/world.pak").c_str(), 0);  // unreadable: hashing would fail first
    // Reaching the unreadable file, or its changed mode, would give another message, so the extra
    // file must be found when the tree is listed.
    EXPECT_EQ(outcomeOf([&] { verifyPatch(game.manifest, game.root, BundleForm::installed, game.sealKey.publicKey()); }),
              missingOrUnexpected);
}

// Judged by its mode before its unreadable bytes. Only a process that permissions bind
// can see this (root reads past them; `setpriv --inh-caps -dac_override,-dac_read_search
// --bounding-set -dac_override,-dac_read_search` runs the tests without that power).
TEST(VerifyPatchEdges, AnUnreadableFileOfTheWrongModeNeedsRepair) {
    test::GameBundle game;
    game.sealAndPublish();
    const auto pack = game.root / "Contents/Resources/world.pak";  // listed 0644
    ::chmod(pack.c_str(), 0);
    // If the file can still be read, permissions do not bind this process, and the order of the
    // checks cannot be observed.
    if (::access(pack.c_str(), R_OK) == 0) {
        // Setting this environment variable turns the skip into a failure, for runs that are
        // expected to be bound by permissions.
        if (std::getenv("TARNWICK_TEST_BOUND_BY_PERMISSIONS") != nullptr) FAIL() << "permissions should bind here";
        GTEST_SKIP() << "this process reads past file permissions";
    }
    // Mode 0 differs from the listed 0644, and the file repair message shows the mode was judged
    // before any read could fail.
    EXPECT_EQ(outcomeOf([&] { verifyPatch(game.manifest, game.root, BundleForm::installed, game.sealKey.publicKey()); }),
              fileRepair);
}

// A digest taken while the staged file was written stands for reading it only while that
// very file is at its path: one put in its place afterwards is read and judged as usual.
TEST(VerifyStaged, TakesAWrittenDigestOnlyForTheSameFile) {
    test::GameBundle game;
    game.sealAndPublish();
    const std::string path = "Contents/Resources/world.pak";
    const PatchFile& pack = fileNamed(game.manifest, path);
    // Records the file's device, inode and change time as they are now, together with the given
    // digest, keyed by the relative path.
    const auto writtenFor = [&](const Sha256Digest& digest) {
        struct stat info {};
        EXPECT_EQ(::stat((game.root / path).c_str(), &info), 0);
        return WrittenDigests{{path, {info.st_dev, info.st_ino, platform::changeTime(info), digest}}};
    };
    // Hashes the bytes with the streaming Sha256 to get the raw digest that WrittenDigests holds,
    // rather than patchDigest's string form.
    const auto digestOf = [](const std::vector<std::uint8_t>& bytes) {
        Sha256 hash;
        hash.update(bytes);
        return hash.finish();
    };
    const Sha256Digest packDigest = digestOf(test::readFile(game.root / path));
    // Confirms that the fixture file's digest matches the manifest, so the first check below can
    // pass.
    ASSERT_EQ(digestString(packDigest), pack.sha256);
    const auto verify = [&](const WrittenDigests& written) {
        return outcomeOf([&] {
            // Opens the bundle root afresh for each check, so each run sees the tree as it is at
            // that moment.
            verifyStaged(game.manifest, platform::Directory::open(game.root), written, game.sealKey.publicKey());
        });
    };
    // The record matches the file on disk and its digest matches the manifest, so the file is
    // accepted without being judged as changed.
    EXPECT_EQ(verify(writtenFor(packDigest)), test::ok);
    EXPECT_EQ(verify(writtenFor(Sha256Digest{})), fileRepair) << "the digest taken is still compared";

    // The same size and mode, other bytes: in the same file written over, or in another file
    // put in its place (which may well reuse the inode number), the digest taken is not used.
    const WrittenDigests taken = writtenFor(packDigest);
    auto bytes = test::readFile(game.root / path);
    bytes[0] ^= 1;
    test::writeFile(game.root / path, bytes);
    ::chmod((game.root / path).c_str(), static_cast<mode_t>(pack.mode));
    // The file keeps its device and inode, but after being written over, the record no longer
    // stands for it, so the file is read and its changed bytes are refused.
    EXPECT_EQ(verify(taken), fileRepair);
    std::filesystem::remove(game.root / path);
    test::writeFile(game.root / path, bytes);
    ::chmod((game.root / path).c_str(), static_cast<mode_t>(pack.mode));
    // Even if the new file reuses the inode number, the record is not used, and the changed bytes
    // are refused.
    EXPECT_EQ(verify(taken), fileRepair);
}

}  // namespace
}  // namespace tarnwick
