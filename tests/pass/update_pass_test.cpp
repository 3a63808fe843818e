/*
 * Drives updateGame end to end against a sealed game published to a folder, and checks what ends
 * up under the installation root. The folder is served by nginx in most tests, and by an
 * in-process HTTPS server when faults must be injected. The UpdatePass fixture publishes build 3
 * in SetUp, runs passes in-process while recording their progress reports, and compares results
 * with the signed manifest read back from the published folder. Helper functions count distinct
 * chunk digests and their bytes, so expected download sizes come from the manifests themselves.
 * Other cases run the update probe as a child process, kill passes partway, plant links or files
 * in the root, or hold the lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "pass/update_game.hpp"
#include "platform/uuid.hpp"
#include "records/digest.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/launcher_release.hpp"
#include "tools/publish/preview.hpp"
#include "tree/file_nodes.hpp"
#include "tree/installed_game.hpp"
#include "update/layout.hpp"

extern char** environ;

namespace tarnwick {
namespace {

using test::outcomeOf;

const std::string revision(64, 'a');
constexpr const char* olderOrConflicting = "The service supplied an older or conflicting signed build.";

// Adds a chunk's bytes only the first time its digest is seen, so a chunk shared by several files,
// or repeated within one, counts once. Digests passed in `except` count as already held. For
// example, if build B differs from A by one new 4096-byte chunk, uniqueChunkBytes(B, chunksOf(A))
// is 4096.
std::int64_t uniqueChunkBytes(const PatchManifest& manifest, const std::set<std::string>& except = {}) {
    std::set<std::string> seen = except;
    std::int64_t bytes = 0;
    for (const PatchFile& file : manifest.files)
        for (const PatchChunk& chunk : file.chunks)
            if (seen.insert(chunk.sha256.text()).second) bytes += chunk.bytes;
    return bytes;
}

// Returns the distinct chunk digests of a manifest. A fresh install is expected to request exactly
// this many objects.
std::set<std::string> chunksOf(const PatchManifest& manifest) {
    std::set<std::string> digests;
    for (const PatchFile& file : manifest.files)
        for (const PatchChunk& chunk : file.chunks) digests.insert(chunk.sha256.text());
    return digests;
}

// A sealed game published to a folder that nginx serves, and an installation root.
class UpdatePass : public testing::Test {
protected:
    test::GameBundle game;
    platform::TemporaryDirectory installation{"installation"};
    std::filesystem::path root = installation / "Tarnwick Beta";
    // Held by pointer so it can be constructed in SetUp after build 3 is published into the site
    // folder.
    std::unique_ptr<test::NginxServer> nginx;
    // Progress reports of the most recent pass; pass() clears the list before it runs.
    std::vector<PatchProgress> reports;

    void SetUp() override {
        // A real program as the game's executable, so a started game shows in /proc.
        std::filesystem::copy_file("/bin/sleep", game.root / "Contents/MacOS/Tarnwick",
                                   std::filesystem::copy_options::overwrite_existing);
        publishBuild(3);
        nginx = std::make_unique<test::NginxServer>(game.site);
    }

    void publishBuild(std::int64_t sequence) { game.sealAndPublishBuild(sequence, revision); }

    [[nodiscard]] UpdateSettings settings() const {
        // The update root and CA come from the running nginx, and the keys from the game's key
        // pairs. The revision matches the one publishBuild seals with.
        return {nginx->updateRoot(), {{}, nginx->caPem()}, game.updateKey.publicFile, game.sealKey.publicFile, revision};
    }

    PatchResult pass() {
        reports.clear();
        return updateGame(root, [&](const PatchProgress& progress) { reports.push_back(progress); }, settings());
    }
    // std::get throws if the pass returned anything other than InstalledGame, which fails the
    // calling test.
    InstalledGame install() { return std::get<InstalledGame>(pass()); }
    std::string outcome() {
        // Used where the test expects a refusal or error; the resulting string is compared with
        // user-facing messages or test::ok.
        return outcomeOf([&] { (void)pass(); });
    }

    [[nodiscard]] ReadManifest offered() const {
        // Reads the manifest from the published folder each time, so after a publishBuild it
        // reflects the newest build.
        return PatchManifest::read(test::readFile(game.manifestFile), game.updateKey.publicKey());
    }
    [[nodiscard]] std::filesystem::path bundleOf(const std::string& identity) const {
        return root / layout::releaseBundle(identity);
    }
    void expectInstalledAsPublished() const {
        // Requires both that the installed bundle verifies against the published manifest and seal
        // key, and that the current record is byte-identical to the published manifest.
        const ReadManifest published = offered();
        EXPECT_NO_THROW(verifyPatch(published.manifest, bundleOf(published.identity), BundleForm::installed, game.sealKey.publicKey()));
        EXPECT_EQ(test::readFile(root / layout::currentRecord), test::readFile(game.manifestFile));
    }
    [[nodiscard]] std::vector<std::string> texts() const {
        std::vector<std::string> seen;
        for (const PatchProgress& report : reports)
            if (seen.empty() || seen.back() != report.text) seen.push_back(report.text);
        return seen;
    }
    [[nodiscard]] std::vector<std::string> namesIn(std::string_view relative) const {
        std::vector<std::string> names;
        // Sorted so comparisons against literal lists do not depend on directory iteration order.
        for (const auto& entry : std::filesystem::directory_iterator(root / relative))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(UpdatePass, AFreshInstallFetchesEveryChunkOnceAndLeavesAVerifiedRelease) {
    const InstalledGame installed = install();
    const ReadManifest published = offered();
    EXPECT_EQ(installed.bundle, bundleOf(published.identity));
    EXPECT_EQ(installed.sequence, 3);
    // Each distinct chunk is fetched once, so the downloaded bytes equal the unique chunk bytes,
    // and every repeated chunk's bytes count as reused.
    EXPECT_EQ(installed.downloaded, uniqueChunkBytes(published.manifest));
    EXPECT_EQ(installed.reused, published.manifest.totalBytes() - installed.downloaded);
    expectInstalledAsPublished();
    EXPECT_EQ(test::readFile(root / layout::releaseDirectory(published.identity) / "release.json"),
              test::readFile(game.manifestFile));

    std::set<std::string> fetched;
    // insert returns false on a repeated URI, which flags any object fetched twice.
    for (const auto& request : nginx->objectRequests()) EXPECT_TRUE(fetched.insert(request.uri).second) << request.uri;
    EXPECT_EQ(fetched.size(), chunksOf(published.manifest).size());
    EXPECT_EQ(texts(), (std::vector<std::string>{"Checking for updates\u2026", "Checking installed game files\u2026",
                                                 "Downloading updated files\u2026",
                                                 "Installing and verifying game files\u2026"}));
    // The partial object cache is emptied once the install succeeds.
    EXPECT_TRUE(namesIn(layout::partialObjects).empty());
    // Files that were one object each took the object's inode: with the cache emptied,
    // every installed file is its own again.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bundleOf(published.identity)))
        if (entry.is_regular_file() && !entry.is_symlink()) {
            EXPECT_EQ(entry.hard_link_count(), 1u) << entry.path();
        }
    EXPECT_EQ(namesIn(layout::state), (std::vector<std::string>{"accepted-sequence", "current.json", "partial-objects",
                                                                "releases", "update.lock"}));
    EXPECT_EQ(test::readFile(root / layout::acceptedSequence), test::bytesOf("3"));
    // The installation root is expected to be accessible only to its owner.
    EXPECT_EQ(node(root)->mode, 0700u);
}

TEST_F(UpdatePass, ASecondPassVerifiesInPlaceAndFetchesOnlyTheManifest) {
    const InstalledGame first = install();
    const std::size_t before = nginx->requests().size();
    const InstalledGame second = install();
    const auto requests = nginx->requests();
    // Exactly one more request, the manifest: when the installed files verify, no objects are
    // fetched.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().uri, "/beta/mac/manifest-v2.json");
    EXPECT_EQ(second.downloaded, 0);
    EXPECT_EQ(second.reused, offered().manifest.totalBytes());
    EXPECT_EQ(second.bundle, first.bundle);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Checking for updates\u2026", "Checking installed game files\u2026"}));
}

TEST_F(UpdatePass, AnUpdateFetchesOnlyTheChunksTheInstalledReleaseLacks) {
    install();
    const ReadManifest a = offered();
    // Build 4: one region of the pack rewritten, a new file added.
    auto pack = test::readFile(game.root / "Contents/Resources/world.pak");
    // Flipping 100 bytes from offset 3,000,000 changes only the chunk or chunks covering that
    // range, so the rest of the pack's chunks stay shared with build 3.
    for (std::size_t i = 3'000'000; i < 3'000'100; ++i) pack[i] = static_cast<std::uint8_t>(pack[i] ^ 0x55);
    test::writeFile(game.root / "Contents/Resources/world.pak", pack);
    test::writeFile(game.root / "Contents/Resources/notes.txt", "new in build 4");
    publishBuild(4);
    const ReadManifest b = offered();
    const std::size_t objectsBefore = nginx->objectRequests().size();

    const InstalledGame updated = install();
    // The minimum is the bytes of build-4 chunks whose digests appear nowhere in build 3.
    const std::int64_t minimum = uniqueChunkBytes(b.manifest, chunksOf(a.manifest));
    EXPECT_EQ(updated.downloaded, minimum);
    EXPECT_EQ(publish::updateCost(a.manifest, b.manifest).updateBytes, updated.downloaded)
        << "the publisher's preview names what users fetch";
    EXPECT_GT(minimum, 0);
    // The object requests made by this update must equal the number of build-4 digests absent from
    // build 3.
    EXPECT_EQ(nginx->objectRequests().size() - objectsBefore,
              [&] {
                  std::size_t fresh = 0;
                  for (const auto& digest : chunksOf(b.manifest)) fresh += chunksOf(a.manifest).contains(digest) ? 0 : 1;
                  return fresh;
              }());
    expectInstalledAsPublished();
    // The earlier release is kept as the one fallback.
    EXPECT_EQ(namesIn(layout::releases), (std::vector<std::string>{std::min(a.identity, b.identity),
                                                                   std::max(a.identity, b.identity)}));
}

TEST_F(UpdatePass, ADamagedCopyIsRepairedByExchangeFetchingOnlyWhatChanged) {
    const InstalledGame first = install();
    auto pack = test::readFile(first.bundle / "Contents/Resources/world.pak");
    pack[100] = static_cast<std::uint8_t>(pack[100] ^ 1);  // inside the first chunk
    test::writeFile(first.bundle / "Contents/Resources/world.pak", pack);
    // A stray file inside the installed bundle, added alongside the damage.
    test::writeFile(first.bundle / "Contents/Resources/extra", "left by a user");

    const InstalledGame repaired = install();
    const ReadManifest published = offered();
    const PatchFile& world = *std::find_if(published.manifest.files.begin(), published.manifest.files.end(),
                                           [](const PatchFile& f) { return f.path == "Contents/Resources/world.pak"; });
    // Only the damaged first chunk of world.pak is downloaded; everything else comes from the
    // existing copy.
    EXPECT_EQ(repaired.downloaded, world.chunks.front().bytes);
    expectInstalledAsPublished();
    EXPECT_EQ(namesIn(layout::state), (std::vector<std::string>{"accepted-sequence", "current.json", "partial-objects",
                                                                "releases", "update.lock"}))
        << "the replaced copy went with the staging directory";
}

TEST_F(UpdatePass, ChunksOfAFailedPassAreReusedByTheNext) {
    const ReadManifest published = offered();
    // Hide one object from the server: the pass fails, keeping what it stored.
    std::string hidden;
    // Picks the last chunk of the last file that has chunks as the object to hide.
    for (const PatchFile& file : published.manifest.files)
        if (!file.chunks.empty()) hidden = file.chunks.back().sha256.text();
    // Objects are served at objects/<first two characters of the digest>/<digest>.bin. Moving the
    // file away leaves the server nothing to serve at that URI.
    const auto object = game.site / "objects" / hidden.substr(0, 2) / (hidden + ".bin");
    std::filesystem::rename(object, game.site / "hidden.bin");
    EXPECT_EQ(outcome(), "The update service returned an unavailable or oversized file. Please try again.");
    EXPECT_FALSE(std::filesystem::exists(root / layout::currentRecord));
    EXPECT_FALSE(namesIn(layout::partialObjects).empty());
    // Every kept partial object is named by a digest, and its content hashes to that name.
    for (const std::string& name : namesIn(layout::partialObjects)) {
        EXPECT_TRUE(isDigest(name)) << name;
        EXPECT_EQ(fileDigest(root / layout::partialObjects / name), name);
    }

    std::filesystem::rename(game.site / "hidden.bin", object);
    const auto kept = namesIn(layout::partialObjects);
    std::set<std::string> stillMissing;
    // binary_search relies on `kept` being sorted, which namesIn guarantees.
    for (const std::string& digest : chunksOf(published.manifest))
        if (!std::binary_search(kept.begin(), kept.end(), digest))
            stillMissing.insert("/beta/mac/objects/" + digest.substr(0, 2) + "/" + digest + ".bin");
    const std::size_t before = nginx->objectRequests().size();
    install();
    const auto after = nginx->objectRequests();
    std::set<std::string> fetchedNow;
    for (std::size_t i = before; i < after.size(); ++i) fetchedNow.insert(after[i].uri);
    EXPECT_EQ(fetchedNow, stillMissing) << "exactly what the failed pass did not store";
    EXPECT_TRUE(stillMissing.contains("/beta/mac/objects/" + hidden.substr(0, 2) + "/" + hidden + ".bin"));
    expectInstalledAsPublished();
    EXPECT_TRUE(namesIn(layout::partialObjects).empty());
}

TEST_F(UpdatePass, OlderAndConflictingBuildsAreRefused) {
    install();
    const auto installedRecord = test::readFile(root / layout::currentRecord);
    // Sequence 2 is below the installed sequence 3, so it is an older build.
    publishBuild(2);
    EXPECT_EQ(outcome(), olderOrConflicting);
    // A changed file published again as sequence 3 gives the same sequence with different content,
    // which is a conflict rather than a reinstall.
    test::writeFile(game.root / "Contents/Resources/notes.txt", "another build 3");
    publishBuild(3);
    EXPECT_EQ(outcome(), olderOrConflicting);
    // Both refusals leave the current record byte-for-byte as the first install wrote it.
    EXPECT_EQ(test::readFile(root / layout::currentRecord), installedRecord);
}

// A build that made this installation hand over to another launcher is remembered, though
// nothing was installed: a replay of an older signed build afterwards is refused, and the
// refusal leaves the installation as it was.
TEST_F(UpdatePass, AnOlderBuildIsRefusedAfterOneThatHandedOver) {
    const std::string otherRevision(64, 'c');
    const auto launcher = installation / "other-launcher/Tarnwick.app";
    test::writeFile(launcher / "Contents/Info.plist", test::launcherInfoPlist(otherRevision));
    test::writeFile(launcher / "Contents/MacOS/TarnwickLauncher", "#!/bin/sh\nexit 0\n", 0755);
    std::filesystem::create_directories(launcher / "Contents/Resources");
    std::filesystem::copy_file(game.updateKey.publicFile, launcher / "Contents/Resources/update.pub");
    (void)publish::publishLauncherRelease({launcher, game.site, "2.0", 5}, game.updateKey.key, game.sealKey.key);
    game.sealAndPublishBuild(5, otherRevision);
    ASSERT_TRUE(std::holds_alternative<NewerLauncher>(pass()));
    EXPECT_EQ(test::readFile(root / layout::acceptedSequence), test::bytesOf("5"));

    publishBuild(4);
    const std::size_t before = nginx->requests().size();
    EXPECT_EQ(outcome(), olderOrConflicting);
    // The refusal is decided from the manifest alone, before any object is requested.
    EXPECT_EQ(nginx->requests().size(), before + 1) << "nothing but the manifest";
    EXPECT_EQ(test::readFile(root / layout::acceptedSequence), test::bytesOf("5"));
    // The state holds an engines entry but no current.json or partial-objects, and no release was
    // kept.
    EXPECT_EQ(namesIn(layout::state), (std::vector<std::string>{"accepted-sequence", "engines", "releases", "update.lock"}));
    EXPECT_TRUE(namesIn(layout::releases).empty());
}

// A root that is a link (a data folder moved to another disk) is followed once; the game is
// reported below the directory it leads to, where the pass examined it.
TEST_F(UpdatePass, AnInstallationRootThatIsALinkInstallsVerifiesAndRepairs) {
    const auto moved = installation / "other-disk/Tarnwick Beta";
    std::filesystem::create_directories(moved);
    std::filesystem::create_directory_symlink(moved, root);
    const ReadManifest published = offered();
    // canonical also resolves any links in the temporary directory's own path, so the expected
    // bundle path contains no links.
    const auto resolved = std::filesystem::canonical(moved) / layout::releaseBundle(published.identity);

    const InstalledGame first = install();
    EXPECT_EQ(first.bundle, resolved);
    expectInstalledAsPublished();
    const InstalledGame verified = install();
    EXPECT_EQ(verified.downloaded, 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Checking for updates\u2026", "Checking installed game files\u2026"}));

    // Damage written through the resolved path must still be found when the pass starts from the
    // link.
    test::writeFile(resolved / "Contents/Resources/empty.cfg", "damaged");
    const InstalledGame repaired = install();
    EXPECT_EQ(repaired.bundle, resolved);
    expectInstalledAsPublished();
    EXPECT_TRUE(std::filesystem::is_symlink(root)) << "the link itself is left as it is";
}

TEST_F(UpdatePass, AHeldLockStopsASecondPassAtOnce) {
    // Creates the state directory so the lock file can be opened inside it.
    std::filesystem::create_directories(root / "v2");
    const platform::UniqueFd held(::open((root / layout::lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // LOCK_NB makes this call fail instead of blocking if the lock is already held. The lock lasts
    // as long as `held` keeps the descriptor open.
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(outcome(), "Another Tarnwick launcher is checking this installation.");
    // The pass stops before making any network request.
    EXPECT_TRUE(nginx->requests().empty());
}

TEST_F(UpdatePass, StaleStagingDirectoriesAreRemoved) {
    // A directory counts as stale staging only when .stage- is followed by a UUID; the second name
    // does not match and must survive the pass.
    const std::string stale = ".stage-" + platform::randomUuid();
    std::filesystem::create_directories(root / "v2" / stale / "Tarnwick.app/Contents");
    std::filesystem::create_directories(root / "v2/.stage-not-a-uuid");
    install();
    EXPECT_FALSE(std::filesystem::exists(root / "v2" / stale));
    EXPECT_TRUE(std::filesystem::exists(root / "v2/.stage-not-a-uuid"));
}

TEST_F(UpdatePass, ARunningGameIsNotRepairedUntilItQuits) {
    const InstalledGame first = install();
    const std::string executable = (first.bundle / "Contents/MacOS/Tarnwick").string();
    std::vector<std::string> args{executable, "600"};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    pid_t running = 0;
    // The copied /bin/sleep runs for 600 seconds from inside the installed bundle, so it is still
    // running when the pass checks.
    ASSERT_EQ(::posix_spawn(&running, executable.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // posix_spawn returns once the child has executed the program, so /proc shows it already.
    std::error_code error;
    ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(running) + "/exe", error), executable);
    test::writeFile(first.bundle / "Contents/Resources/empty.cfg", "damaged");

    // The damaged file is not repaired while a process runs the bundle's executable.
    EXPECT_EQ(outcome(), "Quit Tarnwick and try again to repair this build.");
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    install();
    expectInstalledAsPublished();
}

// A tampered installation root: links planted where the pass keeps its state, and files where
// directories belong. The pass refuses, or goes around them; nothing outside is touched.
struct Tampering {
    const char* name;
    // Receives the root, a directory outside the root, and the offered manifest, and plants the
    // tampering before the pass runs.
    std::function<void(const std::filesystem::path& root, const std::filesystem::path& outside,
                       const ReadManifest& offered)>
        plant;
    // The expected outcome text; test::ok marks a case where the pass goes around the tampering.
    const char* expected;
};

class TamperedRoot : public UpdatePass, public testing::WithParamInterface<Tampering> {};

TEST_P(TamperedRoot, IsRefusedOrWorkedAroundWithoutTouchingAnythingOutside) {
    const auto outside = installation / "outside";
    // The outside directory holds a bundle-shaped folder and a victim file. Afterwards exactly
    // these three entries must remain, and victim must keep its content.
    std::filesystem::create_directories(outside / "Tarnwick.app/Contents");
    test::writeFile(outside / "victim", "unrelated", 0600);
    std::filesystem::create_directories(root);
    GetParam().plant(root, outside, offered());
    EXPECT_EQ(outcome(), GetParam().expected);
    std::vector<std::string> outsideEntries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside))
        outsideEntries.push_back(std::filesystem::relative(entry.path(), outside).string());
    std::sort(outsideEntries.begin(), outsideEntries.end());
    EXPECT_EQ(outsideEntries, (std::vector<std::string>{"Tarnwick.app", "Tarnwick.app/Contents", "victim"}));
    EXPECT_EQ(test::readFile(outside / "victim"), test::bytesOf("unrelated"));
    // Only a pass that completed leaves a release to verify.
    if (std::string(GetParam().expected) == test::ok) expectInstalledAsPublished();
}

constexpr const char* unavailable = "The update folder is unavailable.";

INSTANTIATE_TEST_SUITE_P(
    Cases, TamperedRoot,
    testing::Values(
        Tampering{"state_is_a_link", [](const auto& r, const auto& o, const auto&) { std::filesystem::create_directory_symlink(o, r / "v2"); }, unavailable},
        Tampering{"state_is_a_file", [](const auto& r, const auto&, const auto&) { test::writeFile(r / "v2", "x"); }, unavailable},
        Tampering{"releases_is_a_link",
                  [](const auto& r, const auto& o, const auto&) {
                      std::filesystem::create_directories(r / "v2");
                      // The releases directory is a link to the outside directory.
                      std::filesystem::create_directory_symlink(o, r / "v2/releases");
                  },
                  unavailable},
        Tampering{"partial_objects_is_a_link",
                  [](const auto& r, const auto& o, const auto&) {
                      std::filesystem::create_directories(r / "v2");
                      // The partial object cache is a link to the outside directory.
                      std::filesystem::create_directory_symlink(o, r / "v2/partial-objects");
                  },
                  unavailable},
        Tampering{"lock_is_a_link",
                  [](const auto& r, const auto& o, const auto&) {
                      std::filesystem::create_directories(r / "v2");
                      // The lock path points at the victim file. The pass refuses to open it, and
                      // victim's content must stay unchanged.
                      std::filesystem::create_symlink(o / "victim", r / "v2/update.lock");
                  },
                  "The update lock could not be opened."},
        Tampering{"partial_object_is_a_link",
                  [](const auto& r, const auto& o, const auto& offered) {
                      std::filesystem::create_directories(r / "v2/partial-objects");
                      // The link sits where the partial object for the first file's first chunk
                      // belongs. The expected ok shows the pass works around it rather than
                      // trusting it.
                      const std::string digest = offered.manifest.files[0].chunks[0].sha256.text();
                      std::filesystem::create_symlink(o / "victim", r / "v2/partial-objects" / digest);
                  },
                  test::ok},
        Tampering{"accepted_sequence_is_a_link",
                  [](const auto& r, const auto& o, const auto&) {
                      std::filesystem::create_directories(r / "v2");
                      // accepted-sequence is a link to the victim file. The pass still succeeds,
                      // while victim must keep reading "unrelated".
                      std::filesystem::create_symlink(o / "victim", r / layout::acceptedSequence);
                  },
                  test::ok},
        Tampering{"accepted_sequence_is_a_directory",
                  [](const auto& r, const auto&, const auto&) {
                      // A directory in place of the file ends in test::libraryError rather than a
                      // user-facing message.
                      std::filesystem::create_directories(r / layout::acceptedSequence);
                  },
                  test::libraryError},
        Tampering{"release_directory_is_a_link",
                  [](const auto& r, const auto& o, const auto& offered) {
                      std::filesystem::create_directories(r / "v2/releases");
                      // The directory of the very release about to be installed is a link to the
                      // outside directory.
                      std::filesystem::create_directory_symlink(o, r / layout::releaseDirectory(offered.identity));
                  },
                  test::ok}),
    test::RowName{});

// A pass killed at any point leaves an installation the next pass completes: killed at a
// random number of object requests, then a pass that must succeed.
TEST_F(UpdatePass, APassKilledAtAnyPointIsFollowedByOneThatSucceeds) {
    const auto caFile = installation / "ca.pem";
    test::writeFile(caFile, nginx->caPem());
    const std::vector<std::string> args{root.string(), nginx->updateRoot(), caFile.string(),
                                        game.updateKey.publicFile.string(), game.sealKey.publicFile.string(),
                                        revision};
    // Seeded from random_device, so runs kill at different points. The chosen kill point is
    // printed if the following pass fails.
    std::mt19937 random(std::random_device{}());
    const std::size_t objects = chunksOf(offered().manifest).size();
    for (int round = 0; round < 3; ++round) {
        // Drawn from 0 to the object count inclusive. 0 kills before any object is served, and the
        // top value lets every object be served first.
        const std::size_t killAfter = std::uniform_int_distribution<std::size_t>(0, objects)(random);
        std::vector<std::string> argvText{TARNWICK_TEST_UPDATE_PROBE};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argvText) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::size_t before = nginx->objectRequests().size();
        pid_t pass = 0;
        // The pass runs as a child process so it can be killed with SIGKILL and leave no chance to
        // clean up.
        ASSERT_EQ(::posix_spawn(&pass, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // Gate: the chosen number of objects has been served, or the pass ended by itself.
        (void)test::waitUntil([&] { return nginx->objectRequests().size() - before >= killAfter; },
                              nginx->logDirectory(), pass);
        ::kill(pass, SIGKILL);  // a pass that ended by itself is waited for all the same
        ::waitpid(pass, nullptr, 0);
        const auto completed = test::runProcess(TARNWICK_TEST_UPDATE_PROBE, args);
        // The pass after a kill must succeed and leave the published build in place.
        ASSERT_EQ(completed.status, 0) << "after a kill at " << killAfter << " objects: " << completed.err;
        expectInstalledAsPublished();
        // The partial objects left by the killed pass are not removed here.
        std::filesystem::remove_all(root / "v2/releases");  // the next round installs afresh
        std::filesystem::remove(root / layout::currentRecord);
    }
}

TEST_F(UpdatePass, TheHeadlessReportNamesTheBuildTheBytesAndTheBundle) {
    const auto caFile = installation / "ca.pem";
    test::writeFile(caFile, nginx->caPem());
    const std::vector<std::string> args{root.string(), nginx->updateRoot(), caFile.string(),
                                        game.updateKey.publicFile.string(), game.sealKey.publicFile.string(),
                                        revision};
    const auto first = test::runProcess(TARNWICK_TEST_UPDATE_PROBE, args);
    ASSERT_EQ(first.status, 0) << first.err;
    const ReadManifest published = offered();
    const std::int64_t downloaded = uniqueChunkBytes(published.manifest);
    // Line one gives the build sequence, then the downloaded and reused byte counts. Line two
    // gives the ready bundle path.
    EXPECT_EQ(first.out, "Build: 3  Downloaded: " + std::to_string(downloaded) + " bytes  Reused: " +
                             std::to_string(published.manifest.totalBytes() - downloaded) + " bytes\nReady: " +
                             bundleOf(published.identity).string() + "\n");
    EXPECT_EQ(first.err, "");

    publishBuild(2);
    const auto refused = test::runProcess(TARNWICK_TEST_UPDATE_PROBE, args);
    // A refused build exits with status 1, prints nothing on stdout, and puts the message plus a
    // newline on stderr.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, std::string(olderOrConflicting) + "\n");
}

// Faults nginx does not produce, from the in-process server serving the same published
// folder: a storm of 503 answers, and bodies that are short or corrupt.
class UpdatePassAgainstAFaultyServer : public testing::Test {
protected:
    test::GameBundle game;
    platform::TemporaryDirectory installation{"installation"};
    std::filesystem::path root = installation / "Tarnwick Beta";
    test::HttpsServer server;
    std::mutex mutex;
    std::map<std::string, int> answered;  // object requests per URI
    std::function<bool(const std::string& uri, int attempt, httplib::Response&)> fault;  // true: answered here

    void SetUp() override {
        game.sealAndPublish();
        // One handler serves the whole published folder from the captured path. The fault hook
        // sees every request first, together with its attempt number for that URI.
        server.routes().Get(R"(/beta/mac/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            int attempt = 0;
            {
                // httplib answers requests on several threads, so the per-URI counter is updated
                // under the mutex.
                const std::lock_guard lock(mutex);
                attempt = ++answered[request.path];
            }
            if (fault && fault(request.path, attempt, response)) return;
            const auto file = game.site / std::string(request.matches[1]);
            if (!std::filesystem::is_regular_file(file)) {
                response.status = 404;
                return;
            }
            const auto bytes = test::readFile(file);
            response.set_content(std::string(bytes.begin(), bytes.end()), "application/octet-stream");
        });
        server.start();
    }

    std::string outcome() {
        const UpdateSettings settings{server.url("/beta/mac/"), {{}, server.caPem()}, game.updateKey.publicFile,
                                      game.sealKey.publicFile, std::string(64, 'a')};
        return outcomeOf([&] { (void)updateGame(root, [](const PatchProgress&) {}, settings); });
    }
};

TEST_F(UpdatePassAgainstAFaultyServer, TwoBusyAnswersPerObjectAreRiddenOut) {
    fault = [](const std::string& uri, int attempt, httplib::Response& response) {
        // Objects get a 503 on attempts 1 and 2 and are served normally from attempt 3, so the
        // pass must retry each object at least twice.
        if (uri.find("/objects/") == std::string::npos || attempt > 2) return false;
        response.status = 503;
        return true;
    };
    EXPECT_EQ(outcome(), test::ok);
}

// The object of the last file is held back until the staged bundle already holds an earlier
// file in full: assembly follows the download instead of waiting for its end.
TEST_F(UpdatePassAgainstAFaultyServer, AssemblyWritesEarlierFilesWhileTheLastObjectIsStillDownloading) {
    const PatchFile& last = game.manifest.files.back();
    ASSERT_FALSE(last.chunks.empty());
    // The URI of the last file's last object, the request the fault hook holds back.
    const std::string held = "/beta/mac/objects/" + last.chunks.back().sha256.text().substr(0, 2) + "/" +
                             last.chunks.back().sha256.text() + ".bin";
    const PatchFile& earlier = game.manifest.files.front();
    ASSERT_NE(earlier.path, last.path);
    const std::filesystem::path state = root / layout::state;
    std::optional<std::filesystem::path> stage;
    // Records the staging bundle path once a .stage- directory exists, and reports true once the
    // earlier file's parent directory exists inside it.
    const auto stageFound = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(state))
            if (entry.path().filename().string().starts_with(".stage-")) stage = entry.path() / "Tarnwick.app";
        return stage.has_value() && std::filesystem::exists((*stage / earlier.path).parent_path());
    };
    const auto earlierWritten = [&] {
        std::error_code error;
        // The earlier file counts as written once its size reaches the manifest's byte count. On
        // error file_size returns an all-ones value, so a missing file compares unequal.
        return std::filesystem::file_size(*stage / earlier.path, error) == static_cast<std::uintmax_t>(earlier.bytes);
    };
    std::atomic<bool> sawEarlierFile = false;
    fault = [&](const std::string& uri, int attempt, httplib::Response&) {
        if (uri != held || attempt > 1) return false;
        // Blocks this handler thread while both waits run, so the held object stays unanswered
        // until they return.
        sawEarlierFile = test::waitUntil(stageFound, state) &&
                         test::waitUntil(earlierWritten, (*stage / earlier.path).parent_path());
        return false;  // then served as usual
    };
    EXPECT_EQ(outcome(), test::ok);
    EXPECT_TRUE(sawEarlierFile) << earlier.path << " was not written before " << last.path << "'s last object came";
    // A second attempt would mean the pass gave up on the held request instead of assembling while
    // it waited.
    EXPECT_EQ(answered.at(held), 1) << "the held request was given up and asked again: assembly did not go on";
}

TEST_F(UpdatePassAgainstAFaultyServer, ShortOrCorruptBodiesFailTheIntegrityCheckAndKeepTheGame) {
    ASSERT_EQ(outcome(), test::ok);
    const ReadManifest installed = PatchManifest::read(test::readFile(game.manifestFile), game.updateKey.publicKey());
    // Build 4 changes the pack, and every object is served one byte short.
    auto pack = test::readFile(game.root / "Contents/Resources/world.pak");
    // One changed byte near the start of the pack, so build 4 needs at least one object that build
    // 3 lacks.
    pack[10] = static_cast<std::uint8_t>(pack[10] ^ 1);
    test::writeFile(game.root / "Contents/Resources/world.pak", pack);
    game.seal();
    // Publishes build 4 with the same revision the settings expect, so only the object bodies can
    // make the update fail.
    publish::publishBundle({game.root, game.site, "1.1", 4, std::string(64, 'a')}, game.updateKey.key);
    // Every object answer is replaced with a five-byte body that cannot match its digest.
    fault = [](const std::string& uri, int, httplib::Response& response) {
        if (uri.find("/objects/") == std::string::npos) return false;
        response.set_content("short", "application/octet-stream");
        return true;
    };
    EXPECT_EQ(outcome(), "An update failed its integrity check. The installed game has been preserved.");
    EXPECT_NO_THROW(verifyPatch(installed.manifest, root / layout::releaseBundle(installed.identity), BundleForm::installed,
                                game.sealKey.publicKey()));
    EXPECT_EQ(PatchManifest::read(test::readFile(root / layout::currentRecord), game.updateKey.publicKey()).identity,
              installed.identity)
        << "the current record still names the installed build";
    // No staging directory is left behind after the failed update.
    for (const auto& entry : std::filesystem::directory_iterator(root / "v2"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".stage-")) << entry.path();
}

}  // namespace
}  // namespace tarnwick
