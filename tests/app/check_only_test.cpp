#include <gtest/gtest.h>

#include "platform/info_plist.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/nginx_server.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "update/installation.hpp"

namespace tarnwick {
namespace {

std::string readText(const std::filesystem::path& path) {
    const auto bytes = test::readFile(path);
    return {bytes.begin(), bytes.end()};
}

// The revision the launcher under test was built with, from its own Info.plist.
std::string revisionOf(const std::filesystem::path& bundle) {
    const auto plist = platform::readInfoPlist(platform::Directory::open(bundle));
    return plist ? platform::plistString(*plist, "TarnwickLauncherRevision").value_or("") : "";
}

// The launcher as built for a deployment, pointed by its build settings at nginx on the
// tests' fixed port, with the game's keys put into a copy of its bundle.
class CheckOnly : public testing::Test {
protected:
    test::GameBundle game;
    platform::TemporaryDirectory dir{"check-only"};
    std::filesystem::path root = dir / "Tarnwick Beta";
    test::LauncherCopy launcher{dir / "launcher", game.updateKey.publicFile, game.sealKey.publicFile,
                                TARNWICK_TEST_LAUNCHER_UNDER_TEST};
    std::unique_ptr<test::NginxServer> nginx;

    void SetUp() override {
        publish(3, revisionOf(launcher.bundle()));
        const std::filesystem::path pki = TARNWICK_TEST_PKI;
        nginx = std::make_unique<test::NginxServer>(
            game.site, test::NginxServer::Identity{TARNWICK_TEST_PORT, readText(pki / "server.pem"),
                                                   readText(pki / "server.key"), readText(pki / "ca.pem")});
    }

    void publish(std::int64_t sequence, const std::string& revision) {
        game.seal();
        publish::publishBundle({game.root, game.site, "1.0", sequence, revision}, game.updateKey.key);
    }

    test::ProcessResult checkOnly() const { return launcher.run({"--check-only", "--installation-root", root.string()}); }
};

TEST_F(CheckOnly, InstallsThenFindsTheGameVerifiedAndReportsIt) {
    const ReadManifest published = PatchManifest::read(test::readFile(game.manifestFile), game.updateKey.publicFile);
    const std::string ready = "Ready: " + (root / layout::releaseBundle(published.identity)).string() + "\n";
    const auto first = checkOnly();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "") << "no library or toolkit output";
    EXPECT_TRUE(first.out.starts_with("Build: 3  Downloaded: ")) << first.out;
    EXPECT_TRUE(first.out.ends_with(ready)) << first.out;

    const auto second = checkOnly();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "Build: 3  Downloaded: 0 bytes  Reused: " + std::to_string(published.manifest.totalBytes()) +
                              " bytes\n" + ready);
}

TEST_F(CheckOnly, FailuresPrintOneLineOnStandardErrorOnly) {
    ASSERT_EQ(checkOnly().status, 0);
    publish(2, revisionOf(launcher.bundle()));
    const auto older = checkOnly();
    EXPECT_EQ(older.status, 1);
    EXPECT_EQ(older.out, "");
    EXPECT_EQ(older.err, "The service supplied an older or conflicting signed build.\n");
}

}  // namespace
}  // namespace tarnwick
