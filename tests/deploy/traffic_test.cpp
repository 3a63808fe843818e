#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "pass/update_game.hpp"
#include "platform/info_plist.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/update_hosts.hpp"
#include "tests/support/wait.hpp"
#include "update/layout.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Each wave of players starts at once; the first installs afresh, the second updates.
constexpr int playersPerWave = 2;
// The edge asks the origin for every record, so the pass after a release is offered it.
constexpr int recordsNotKept = 0;
constexpr const char* olderBuild = "The service supplied an older or conflicting signed build.\n";

std::string revisionOf(const fs::path& bundle) {
    return platform::bundleString(platform::Directory::open(bundle), "TarnwickLauncherRevision").value_or("");
}

std::string textOf(const fs::path& file) {
    const auto bytes = test::readFile(file);
    return {bytes.begin(), bytes.end()};
}

// A failure the player can meet with the retry button: the messages that ask for it.
bool retryable(const std::string& message) {
    return message.ends_with("Please try again.\n") || message.ends_with("Try again.\n");
}

// Players of the launcher under test (built for the tests' fixed port) reach the origin
// through the shipped caching edge on that port, while the publisher writes new builds to the
// origin's folder in its own order: objects first, the signed record last.
class PublishingUnderTraffic : public testing::Test {
protected:
    test::GameBundle game;
    platform::TemporaryDirectory dir{"traffic"};
    test::LauncherCopy launcher{dir / "launcher", game.updateKey.publicFile, game.sealKey.publicFile,
                                TARNWICK_TEST_LAUNCHER_UNDER_TEST};
    std::string revision = revisionOf(launcher.bundle());
    std::unique_ptr<test::NginxServer> origin;
    std::unique_ptr<test::NginxServer> edge;
    // The identity of each build published so far, by its sequence.
    std::map<std::int64_t, std::string> identities;

    void SetUp() override {
        std::filesystem::create_directories(dir / "www/beta");
        std::filesystem::create_directory_symlink(game.site, dir / "www/beta/mac");
        publishBuild(1);
        origin = test::startOrigin(dir / "www");
    }

    void serveThroughEdge(const std::function<std::string(std::string)>& adjust = {}) {
        edge = test::startEdge(*origin, test::launcherUnderTestIdentity(), recordsNotKept, adjust);
    }

    // Build `sequence` differs from the one before in a stretch of its pack and a file of its
    // own; sealed and published the way the publisher does it.
    void publishBuild(std::int64_t sequence) {
        if (sequence > 1) {
            const auto stretch = test::noiseBytes(700'000, static_cast<std::uint32_t>(sequence));
            std::fstream pack(game.root / "Contents/Resources/world.pak", std::ios::in | std::ios::out | std::ios::binary);
            pack.seekp(3'000'000);
            pack.write(reinterpret_cast<const char*>(stretch.data()), static_cast<std::streamsize>(stretch.size()));
            pack.close();
            test::writeFile(game.root / "Contents/Resources/build.txt", "build " + std::to_string(sequence) + "\n");
        }
        game.sealAndPublishBuild(sequence, revision);
        identities[sequence] = PatchManifest::read(test::readFile(game.manifestFile), game.updateKey.publicKey()).identity;
    }

    // The object paths the published build names.
    [[nodiscard]] std::set<std::string> publishedObjects() const {
        std::set<std::string> paths;
        for (const PatchFile& file : game.manifest.files)
            for (const PatchChunk& chunk : file.chunks)
                paths.insert("/beta/mac/objects/" + chunk.sha256.text().substr(0, 2) + "/" + chunk.sha256.text() + ".bin");
        return paths;
    }

    // Blocks until the edge has been asked for one of `objects`: a player is mid-pass.
    void awaitRequestFor(const std::set<std::string>& objects) const {
        ASSERT_TRUE(test::waitUntil(
            [&] {
                const auto requests = edge->requests();
                return std::any_of(requests.begin(), requests.end(), [&](const auto& request) { return objects.contains(request.uri); });
            },
            edge->logDirectory()));
    }

    [[nodiscard]] std::unique_ptr<test::BackgroundProcess> startPass(const fs::path& root) const {
        return std::make_unique<test::BackgroundProcess>(launcher.bundle() / "Contents/MacOS/TarnwickLauncher",
                                                         std::vector<std::string>{"--check-only", "--installation-root", root.string()});
    }

    [[nodiscard]] test::ProcessResult pass(const fs::path& root) const {
        return launcher.run({"--check-only", "--installation-root", root.string()});
    }

    // Every release directory below `root` holds a game that verifies against its record.
    void expectNoDamagedRelease(const fs::path& root) const {
        if (!fs::exists(root / layout::releases)) return;
        for (const auto& release : fs::directory_iterator(root / layout::releases)) {
            const auto verified = launcher.run({"--verify-patch", (release.path() / layout::releaseRecord).string(),
                                                (release.path() / layout::bundleName).string()});
            EXPECT_EQ(verified.status, 0) << release.path() << ": " << verified.err;
        }
    }

    // The sequence of the build a successful pass reports, after checking that the game it
    // names is that build's release, verified.
    std::int64_t readyBuild(const test::ProcessResult& result, const fs::path& root) const {
        static const std::regex report(R"(Build: (\d+)  Downloaded: \d+ bytes  Reused: \d+ bytes\nReady: (.*)\n)");
        std::smatch parts;
        if (!std::regex_match(result.out, parts, report)) {
            ADD_FAILURE() << "not a report: " << result.out;
            return 0;
        }
        const std::int64_t sequence = std::stoll(parts[1]);
        EXPECT_TRUE(identities.contains(sequence)) << result.out;
        EXPECT_EQ(parts[2].str(), (root / layout::releaseBundle(identities.at(sequence))).string());
        return sequence;
    }
};

// While players are mid-pass, build 2 and then build 3 are published over build 1. Every
// player ends on a verified build or with a failure that asks to try again, never with a
// damaged game, and the next pass brings everyone to build 3.
TEST_F(PublishingUnderTraffic, EveryPlayerEndsVerifiedAndTheNextPassBringsTheNewest) {
    serveThroughEdge();
    const fs::path installedFirst = dir / "installed-first";
    ASSERT_EQ(pass(installedFirst).status, 0);
    const std::set<std::string> firstObjects = publishedObjects();

    std::vector<fs::path> roots;
    std::vector<std::unique_ptr<test::BackgroundProcess>> players;
    for (int player = 0; player < playersPerWave; ++player) {
        roots.push_back(dir / ("fresh-" + std::to_string(player)));
        players.push_back(startPass(roots.back()));
    }
    awaitRequestFor(firstObjects);

    publishBuild(2);
    std::set<std::string> secondOnly;
    std::ranges::set_difference(publishedObjects(), firstObjects, std::inserter(secondOnly, secondOnly.end()));
    for (int player = 0; player < playersPerWave; ++player) {
        roots.push_back(dir / ("updating-" + std::to_string(player)));
        ASSERT_EQ(test::runProcess("/bin/cp", {"-a", installedFirst.string(), roots.back().string()}).status, 0);
        players.push_back(startPass(roots.back()));
    }
    awaitRequestFor(secondOnly);
    publishBuild(3);

    for (std::size_t player = 0; player < players.size(); ++player) {
        SCOPED_TRACE(roots[player].filename().string());
        const auto ended = players[player]->finish();
        if (ended.status == 0) {
            (void)readyBuild(ended, roots[player]);
        } else {
            EXPECT_TRUE(retryable(ended.err)) << ended.err;
        }
        expectNoDamagedRelease(roots[player]);
    }

    for (const fs::path& root : roots) {
        SCOPED_TRACE(root.filename().string());
        const auto next = pass(root);
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(readyBuild(next, root), 3);
        expectNoDamagedRelease(root);
    }
}

// An edge told to keep records for an hour still offers build 2 after build 3 was published.
// A player who has build 3 (from another edge) is refused the older build and keeps its game.
TEST_F(PublishingUnderTraffic, AnEdgeStillOfferingAnOlderBuildIsRefusedAndTheGameKept) {
    publishBuild(2);
    serveThroughEdge([](std::string configuration) {
        const std::string shipped = "proxy_cache_valid 200 " + std::to_string(recordsNotKept) + "s;";
        const auto at = configuration.find(shipped);
        if (at == std::string::npos) throw std::runtime_error("the edge's record lifetime was not found");
        return configuration.replace(at, shipped.size(), "proxy_cache_valid 200 1h;");
    });
    ASSERT_EQ(pass(dir / "first-player").status, 0) << "the edge now holds build 2's record";
    publishBuild(3);

    const fs::path root = dir / "player";
    const UpdateSettings elsewhere{origin->updateRoot(), {{}, origin->caPem()}, game.updateKey.publicFile,
                                   game.sealKey.publicFile, revision};
    ASSERT_EQ(test::outcomeOf([&] { (void)updateGame(root, [](const PatchProgress&) {}, elsewhere); }), test::ok);
    const std::string currentBefore = textOf(root / layout::currentRecord);

    const auto refused = pass(root);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, olderBuild);
    EXPECT_EQ(textOf(root / layout::currentRecord), currentBefore);
    const auto kept = launcher.run({"--verify-patch", (root / layout::releaseDirectory(identities.at(3)) / layout::releaseRecord).string(),
                                    (root / layout::releaseBundle(identities.at(3))).string()});
    EXPECT_EQ(kept.status, 0) << kept.err;
}

}  // namespace
}  // namespace tarnwick
