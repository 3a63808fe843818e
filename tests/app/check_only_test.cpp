#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "build_settings.hpp"
#include "platform/info_plist.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/launch_service.hpp"
#include "tests/support/nginx_server.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/launcher_release.hpp"
#include "tools/publish/release_plan.hpp"
#include "pass/patch_result.hpp"
#include "update/layout.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick {
namespace {

std::string readText(const std::filesystem::path& path) {
    const auto bytes = test::readFile(path);
    return {bytes.begin(), bytes.end()};
}

// The revision the launcher under test was built with, from its own Info.plist.
std::string revisionOf(const std::filesystem::path& bundle) {
    return platform::bundleString(platform::Directory::open(bundle), "TarnwickLauncherRevision").value_or("");
}

// Every process running an executable from below `folder`, with that executable.
std::map<pid_t, std::filesystem::path> launchersBelow(const std::filesystem::path& folder) {
    std::map<pid_t, std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto executable = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && executable.string().starts_with(folder.string() + "/")) found.emplace(std::stoi(name), executable);
    }
    return found;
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

    void publish(std::int64_t sequence, const std::string& revision) { game.sealAndPublishBuild(sequence, revision); }

    test::ProcessResult checkOnly() const { return launcher.run({"--check-only", "--installation-root", root.string()}); }

    // The same with standard output and error on a pseudo-terminal (script(1) makes one):
    // what a person at a terminal sees arrives on `out`, line feeds as "\r\n".
    test::ProcessResult checkOnlyOnATerminal() const {
        const std::string command = "exec '" + (launcher.bundle() / "Contents/MacOS/TarnwickLauncher").string() +
                                    "' --check-only --installation-root '" + root.string() + "'";
        return test::runProcess("/usr/bin/script", {"--quiet", "--return", "--command", command, "/dev/null"});
    }
};

TEST_F(CheckOnly, InstallsThenFindsTheGameVerifiedAndReportsIt) {
    const ReadManifest published = PatchManifest::read(test::readFile(game.manifestFile), game.updateKey.publicKey());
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

// A person at a terminal sees one live line while the pass runs, erased before the report;
// without a terminal (every other test here) standard error stays empty.
TEST_F(CheckOnly, ATerminalSeesALiveLineErasedBeforeTheReport) {
    const auto result = checkOnlyOnATerminal();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\rChecking for updates\u2026\x1b[K"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\rInstalling and verifying game files\u2026\x1b[K"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\r\x1b[KBuild: 3  Downloaded: "), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("/Tarnwick.app\r\n")) << result.out;
}

TEST_F(CheckOnly, FailuresPrintOneLineOnStandardErrorOnly) {
    ASSERT_EQ(checkOnly().status, 0);
    publish(2, revisionOf(launcher.bundle()));
    const auto older = checkOnly();
    EXPECT_EQ(older.status, 1);
    EXPECT_EQ(older.out, "");
    EXPECT_EQ(older.err, "The service supplied an older or conflicting signed build.\n");
}

// An installation root given as a link is followed once; the report names the game where
// the link leads.
TEST_F(CheckOnly, AnInstallationRootGivenAsALinkIsFollowed) {
    const auto moved = dir / "other-disk";
    std::filesystem::create_directory(moved);
    std::filesystem::create_directory_symlink(moved, root);
    const auto result = checkOnly();
    ASSERT_EQ(result.status, 0) << result.err;
    const ReadManifest published = PatchManifest::read(test::readFile(game.manifestFile), game.updateKey.publicKey());
    EXPECT_TRUE(result.out.ends_with(
        "Ready: " + (std::filesystem::canonical(moved) / layout::releaseBundle(published.identity)).string() + "\n"))
        << result.out;
}

// A machine without the system's certificate list (no ca-certificates package): the player is
// told what is missing and what to install. The list is hidden in a mount namespace of the
// launcher's own.
TEST_F(CheckOnly, AMachineWithoutCertificatesIsToldWhatToInstall) {
    const std::filesystem::path empty = dir / "no-certificates";
    std::filesystem::create_directory(empty);
    // Root (as in CI, possibly chrooted, where user namespaces are refused) may make a mount
    // namespace of its own; anyone else maps themselves to root in a user namespace first.
    std::vector<std::string> unshare = {"--mount"};
    if (::geteuid() != 0) unshare.insert(unshare.begin(), "--map-root-user");
    unshare.insert(unshare.end(),
        {"/bin/sh", "-c",
         "mount --bind \"$0\" /etc/ssl/certs && exec \"$1\" --check-only --installation-root \"$2\"", empty.string(),
         (launcher.bundle() / "Contents/MacOS/TarnwickLauncher").string(), root.string()});
    const auto result = test::runProcess("/usr/bin/unshare", unshare);
    // A chroot without a mount of its own cannot hide the list from one process alone.
    if (result.err.starts_with("unshare:")) GTEST_SKIP() << "no private mount namespace here: " << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "This computer has no trusted certificate list (/etc/ssl/certs/ca-certificates.crt). Install the "
              "ca-certificates package, then try again.\n");
}

// A disk too small for the game: the pass is refused before anything is downloaded or
// staged, naming the folder and how much more room it needs, and leaves the disk as it was;
// once there is room, the next pass installs. The disk is a small tmpfs in a mount
// namespace of the launcher's own (as in the test above).
TEST_F(CheckOnly, ADiskTooSmallIsRefusedBeforeAnythingIsWritten) {
    std::filesystem::create_directory(root);
    std::vector<std::string> unshare = {"--mount"};
    if (::geteuid() != 0) unshare.insert(unshare.begin(), "--map-root-user");
    unshare.insert(unshare.end(),
        {"/bin/sh", "-c",
         "mount -t tmpfs -o size=6m tmpfs \"$1\" || exit 90\n"
         "\"$0\" --check-only --installation-root \"$1\"\necho \"status=$?\"\n"
         "echo \"left=$(ls -A \"$1/v2/partial-objects\") $(ls -A \"$1/v2\" | grep -c '^.stage-')\"\n"
         "echo \"used=$(df --output=used -B1 \"$1\" | tail -1 | tr -d ' ')\"\n"
         "mount -o remount,size=64m \"$1\" && exec \"$0\" --check-only --installation-root \"$1\"",
         (launcher.bundle() / "Contents/MacOS/TarnwickLauncher").string(), root.string()});
    const auto result = test::runProcess("/usr/bin/unshare", unshare);
    if (result.err.starts_with("unshare:") || result.status == 90)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << result.err;
    const std::string folder = std::filesystem::canonical(root).string();
    EXPECT_TRUE(result.err.starts_with("There is not enough free space in " + folder + ": ")) << result.err;
    EXPECT_TRUE(result.err.ends_with(" MB more is needed.\n")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    ASSERT_TRUE(result.out.starts_with("status=1\nleft= 0\nused=")) << result.out;
    const std::int64_t used = std::stoll(result.out.substr(result.out.find("used=") + 5));
    EXPECT_LT(used, 64 * 1024) << "only the records of the refused pass were written";
    EXPECT_NE(result.out.find("\nBuild: 3  Downloaded: "), std::string::npos) << "once there is room: " << result.out;
    EXPECT_EQ(result.status, 0);
}

// A game build that names another launcher revision: the launcher fetches that launcher's
// signed release, verifies and caches it, and hands over; the newer launcher's report and
// status are what the user gets.
TEST_F(CheckOnly, HandsOverToTheNewerLauncherTheBuildNames) {
    test::LauncherCopy next{dir / "next", game.updateKey.publicFile, game.sealKey.publicFile,
                            TARNWICK_TEST_NEXT_LAUNCHER};
    const std::string nextRevision = revisionOf(next.bundle());
    ASSERT_NE(nextRevision, revisionOf(launcher.bundle()));
    publish(4, nextRevision);
    const auto release = publish::publishLauncherRelease({next.bundle(), game.site, "next", 4}, game.updateKey.key,
                                                         game.sealKey.key);

    const auto handedOver = checkOnly();
    ASSERT_EQ(handedOver.status, 0) << handedOver.err;
    EXPECT_EQ(handedOver.err, "");
    const ReadManifest published = PatchManifest::read(test::readFile(game.manifestFile), game.updateKey.publicKey());
    EXPECT_TRUE(handedOver.out.starts_with("Build: 4  Downloaded: ")) << handedOver.out;
    EXPECT_TRUE(handedOver.out.ends_with("Ready: " + (root / layout::releaseBundle(published.identity)).string() + "\n"));
    std::vector<std::string> engines;
    for (const auto& entry : std::filesystem::directory_iterator(root / "v2/engines"))
        engines.push_back(entry.path().filename().string());
    EXPECT_EQ(engines, std::vector<std::string>{release.treeDigest});

    // Next time the cached launcher takes over without a download and finds the game verified.
    const std::size_t archiveRequests = [&] {
        std::size_t count = 0;
        for (const auto& request : nginx->requests()) count += request.uri.ends_with(".zip") ? 1 : 0;
        return count;
    }();
    EXPECT_EQ(archiveRequests, 1u);
    const auto again = checkOnly();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with("Build: 4  Downloaded: 0 bytes")) << again.out;
    EXPECT_EQ(nginx->requests().back().uri, "/beta/mac/manifest-v2.json");

    // On a terminal the handover is said on the live line, and the newer launcher's own line
    // and report follow below it.
    const auto seen = checkOnlyOnATerminal();
    ASSERT_EQ(seen.status, 0) << seen.out;
    const auto handover = seen.out.find("\rA newer launcher is taking over\u2026\x1b[K\r\n");
    ASSERT_NE(handover, std::string::npos) << seen.out;
    EXPECT_NE(seen.out.find("\r\x1b[KBuild: 4  Downloaded: 0 bytes", handover), std::string::npos) << seen.out;
}

// The publisher's workflow: build 4 is published with the launcher it needs in one command,
// then build 5 naming the same launcher. The launcher record follows the builds (re-signed
// for 5, the same archive), so players on the older launcher keep handing over and
// installing: the one who installed build 4 and a brand-new installation alike.
TEST_F(CheckOnly, TheLauncherRecordFollowsTheBuildsSoPlayersKeepInstalling) {
    test::LauncherCopy next{dir / "next", game.updateKey.publicFile, game.sealKey.publicFile,
                            TARNWICK_TEST_NEXT_LAUNCHER};
    const publish::ReleaseKeys keys{game.updateKey.key, game.sealKey.key.publicKey(), &game.sealKey.key};
    const auto release = [&](std::int64_t sequence, std::optional<std::string> revision,
                             std::optional<std::filesystem::path> launcherBundle) {
        game.seal();
        return publish::releaseGame({game.root, game.site, "1." + std::to_string(sequence), sequence,
                                     std::string(settings::gameBundleIdentifier), std::move(revision),
                                     std::move(launcherBundle), publish::Writing::publish},
                                    keys, publish::ProgressDisplay::none);
    };
    (void)release(4, std::nullopt, next.bundle());
    const auto fourth = checkOnly();
    ASSERT_EQ(fourth.status, 0) << fourth.err;
    EXPECT_TRUE(fourth.out.starts_with("Build: 4  Downloaded: ")) << fourth.out;

    test::writeFile(game.root / "Contents/Resources/patch-5.txt", "build 5");
    const std::string said = release(5, revisionOf(next.bundle()), std::nullopt);
    EXPECT_NE(said.find("Launcher record carried forward to build 5"), std::string::npos) << said;
    const auto fifth = checkOnly();
    ASSERT_EQ(fifth.status, 0) << fifth.err;
    EXPECT_TRUE(fifth.out.starts_with("Build: 5  Downloaded: ")) << fifth.out;
    const auto fresh = launcher.run({"--check-only", "--installation-root", (dir / "Fresh Beta").string()});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_TRUE(fresh.out.starts_with("Build: 5  Downloaded: ")) << fresh.out;
}

// The launcher as a user starts it, with its window (drawn offscreen): one server on the
// launcher's host serves the update root and passes launch requests to a launch service of
// ours; the game writes down how it was started.
class Windowed : public CheckOnly {
protected:
    void SetUp() override {
        CheckOnly::SetUp();
        test::writeFile(game.root / "Contents/MacOS/Tarnwick",
                        "#!/bin/sh\necho \"${TARNWICK_HANDED_OVER-unset}\" > '" + (dir / "game-marker").string() +
                            "'\n{ echo \"game=$0\"; for a in \"$@\"; do echo \"arg=$a\"; done; "
                            "echo \"grant=$TARNWICK_LAUNCH_GRANT\"; } > '" + (dir / "started.tmp").string() + "'\nmv '" +
                            (dir / "started.tmp").string() + "' '" + (dir / "started").string() + "'\n",
                        0755);
        test::writeFile(dir / "launch-ca.pem", test::testCertificates().caPem);
    }

    void TearDown() override { endLaunchersBelow(dir.path()); }

    // nginx on the launcher's host again: the published folder at the update root and
    // `locations` besides.
    void serveWith(const std::string& locations) {
        const std::filesystem::path pki = TARNWICK_TEST_PKI;
        nginx.reset();
        nginx = std::make_unique<test::NginxServer>(
            game.site,
            test::NginxServer::Identity{TARNWICK_TEST_PORT, readText(pki / "server.pem"),
                                        readText(pki / "server.key"), readText(pki / "ca.pem")},
            [&](int port, const std::filesystem::path& certificate, const std::filesystem::path& key) {
                return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
                       certificate.string() + ";\n    ssl_certificate_key " + key.string() +
                       ";\n    location /beta/mac/ { alias " + game.site.string() + "/; }\n" + locations + "  }\n";
            });
    }

    // A location nginx passes on to one of the test's own HTTPS servers.
    [[nodiscard]] std::string passedOn(const std::string& location, const std::string& url) const {
        return "    location " + location + " { proxy_pass " + url +
               "; proxy_ssl_verify on; proxy_ssl_trusted_certificate " + (dir / "launch-ca.pem").string() +
               "; proxy_ssl_name localhost; }\n";
    }

    void serveWithLaunchService(const test::LaunchServiceProcess& service) {
        serveWith(passedOn("/api/game/", service.url("/api/game/")));
    }

    // The launcher stays open after a failure, so a run that fails is ended by the limit.
    test::ProcessResult openWindowed() const {
        auto result = test::runProcess("/usr/bin/timeout",
                                       {"60", (launcher.bundle() / "Contents/MacOS/TarnwickLauncher").string()},
                                       {"QT_QPA_PLATFORM=offscreen", "XDG_DATA_HOME=" + dir.path().string()});
        if (result.status != 0) {
            result.err += "; served:";
            for (const auto& request : nginx->requests())
                result.err += " " + request.uri + " " + std::to_string(request.status);
        }
        return result;
    }

    // What the started game wrote down, once it has.
    std::string startedGame() const {
        EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir / "started"); }, dir.path()));
        return std::filesystem::exists(dir / "started") ? readText(dir / "started") : "";
    }

    // A launcher left showing a failure would stay open: every process running from below
    // the test's folder is ended.
    static void endLaunchersBelow(const std::filesystem::path& folder) {
        for (const auto& [pid, executable] : launchersBelow(folder)) ::kill(pid, SIGKILL);
    }
};

std::string expectedStart() { return "arg=--\narg=--beta\narg=--party-guest\ngrant="; }

TEST_F(Windowed, OpensTheInstalledGameWithAGrantAndExits) {
    publish(3, revisionOf(launcher.bundle()));
    const test::LaunchServiceProcess service(dir.path(), 3);
    serveWithLaunchService(service);

    const auto opened = openWindowed();
    ASSERT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, "");
    EXPECT_EQ(opened.err, "") << "no library or toolkit output";
    const std::string started = startedGame();
    const ReadManifest published = PatchManifest::read(test::readFile(game.manifestFile), game.updateKey.publicKey());
    EXPECT_TRUE(started.starts_with("game=" + (root / layout::releaseBundle(published.identity)).string() +
                                    "/Contents/MacOS/Tarnwick\n" + expectedStart()))
        << "the installed copy below the default root, opened with a grant: " << started;
    EXPECT_EQ(started.substr(started.find("grant=") + 6).size(), 43u + 1) << started;
}

// The window is a module of the bundle, loaded only to show it: a bundle that lost it says
// so and starts no pass, while the headless mode never needed it.
TEST_F(Windowed, WithoutItsWindowModuleTheLauncherSaysSoAndStillChecksHeadless) {
    const std::filesystem::path module = launcher.bundle() / settings::windowModule;
    ASSERT_TRUE(std::filesystem::remove(module));

    const auto opened = openWindowed();
    EXPECT_EQ(opened.status, 1);
    EXPECT_EQ(opened.out, "");
    EXPECT_TRUE(opened.err.starts_with("Tarnwick could not load its window (" + module.string() +
                                       "). Reinstall Tarnwick, or run it with --check-only.\n"))
        << opened.err;
    EXPECT_TRUE(nginx->requests().empty()) << "no pass was started";

    const auto checked = checkOnly();
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(checked.out.starts_with("Build: 3  Downloaded: ")) << checked.out;
}

// The build names another launcher: the window hands over to it (a new instance, status 0),
// and that launcher installs the build and opens the game itself.
TEST_F(Windowed, HandsOverToTheNewerLauncherWhichOpensTheGame) {
    test::LauncherCopy next{dir / "next", game.updateKey.publicFile, game.sealKey.publicFile,
                            TARNWICK_TEST_NEXT_LAUNCHER};
    publish(4, revisionOf(next.bundle()));
    (void)publish::publishLauncherRelease({next.bundle(), game.site, "next", 4}, game.updateKey.key, game.sealKey.key);
    const test::LaunchServiceProcess service(dir.path(), 4);
    serveWithLaunchService(service);

    const auto handedOver = openWindowed();
    ASSERT_EQ(handedOver.status, 0) << handedOver.err;
    EXPECT_EQ(handedOver.err, "");
    const std::string started = startedGame();
    EXPECT_NE(started.find(expectedStart()), std::string::npos) << started;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "v2/engines"), {}), 1)
        << "the newer launcher came from the cache it was verified into";
    EXPECT_EQ(readText(dir / "game-marker"), "unset\n") << "the handover's marker is not passed on to the game";
}

// A server replaying two genuine signed builds that name different launchers: build 4 names
// the next launcher, build 5 the launcher under test, and each request for the game manifest
// gets the other one (for the first four requests; then build 5 stays, so a chain of
// launchers handing over to each other ends somewhere). The launcher record served is the
// one of the build served last. nginx serves the rest and passes these two requests on to a
// server of the test's own.
class AlternatingReplay : public Windowed {
protected:
    static constexpr int alternations = 4;
    static constexpr const char* changing = "The launcher and game releases are changing. Please try again.";

    struct Offer {
        std::string manifest;
        std::string launcherRecord;
        std::string archive;  // the launcher archive's request
    };

    test::LauncherCopy next{dir / "next", game.updateKey.publicFile, game.sealKey.publicFile,
                            TARNWICK_TEST_NEXT_LAUNCHER};
    test::HttpsServer records;
    std::mutex mutex;
    int manifestsServed = 0;
    std::vector<Offer> offers;
    std::size_t lastOffer = 0;

    void SetUp() override {
        Windowed::SetUp();
        offers.push_back(publishOffer(4, next.bundle(), "next"));
        offers.push_back(publishOffer(5, launcher.bundle(), "current"));
        records.routes().Get("/beta/mac/manifest-v2.json", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            ++manifestsServed;
            lastOffer = manifestsServed <= alternations && manifestsServed % 2 == 1 ? 0 : 1;
            response.set_content(offers[lastOffer].manifest, "application/json");
        });
        records.routes().Get("/beta/mac/manifest.json", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            response.set_content(offers[lastOffer].launcherRecord, "application/json");
        });
        records.start();
        serveWith(passedOn("= /beta/mac/manifest-v2.json", records.url("/beta/mac/manifest-v2.json")) +
                  passedOn("= /beta/mac/manifest.json", records.url("/beta/mac/manifest.json")));
    }

    Offer publishOffer(std::int64_t sequence, const std::filesystem::path& bundle, const std::string& version) {
        publish(sequence, revisionOf(bundle));
        const auto release =
            publish::publishLauncherRelease({bundle, game.site, version, sequence}, game.updateKey.key, game.sealKey.key);
        return {readText(game.manifestFile), readText(game.site / "manifest.json"),
                "/beta/mac/releases/" + release.archiveDigest + ".zip"};
    }

    // The requests for the two records and the launcher archives, in order.
    [[nodiscard]] std::vector<std::string> replayRequests() const {
        std::vector<std::string> uris;
        for (const auto& request : nginx->requests())
            if (!request.uri.starts_with("/beta/mac/objects/")) uris.push_back(request.uri);
        return uris;
    }

    // One handover: the launcher under test fetched build 4 and the next launcher, which
    // fetched build 5 and went no further.
    [[nodiscard]] std::vector<std::string> oneHandover() const {
        return {"/beta/mac/manifest-v2.json", "/beta/mac/manifest.json", offers[0].archive,
                "/beta/mac/manifest-v2.json"};
    }
};

TEST_F(AlternatingReplay, EndsAfterOneHandoverHeadless) {
    const auto result = checkOnly();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(changing) + "\n");
    EXPECT_EQ(replayRequests(), oneHandover());
    EXPECT_TRUE(launchersBelow(dir.path()).empty());
    EXPECT_EQ(readText(root / layout::acceptedSequence), "5");
}

// With a window, the launcher under test hands over and exits; the next launcher shows the
// failure and waits for the user. Its pass holds the installation lock from before its
// manifest request to its end, so taking the lock after that request waits for the pass.
TEST_F(AlternatingReplay, EndsAfterOneHandoverWithAWindow) {
    const auto handedOver = openWindowed();
    ASSERT_EQ(handedOver.status, 0) << handedOver.err;
    const auto manifestRequests = [&] {
        const auto uris = replayRequests();
        return std::count(uris.begin(), uris.end(), "/beta/mac/manifest-v2.json");
    };
    ASSERT_TRUE(test::waitUntil([&] { return manifestRequests() >= 2; }, nginx->logDirectory()));
    const platform::UniqueFd lock(::open((root / layout::lock).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    EXPECT_EQ(replayRequests(), oneHandover());

    const auto running = launchersBelow(dir.path());
    ASSERT_EQ(running.size(), 1u) << "only the launcher handed over to, showing the failure";
    EXPECT_TRUE(running.begin()->second.string().starts_with((root / "v2/engines").string() + "/"))
        << running.begin()->second;
    const pid_t shown = running.begin()->first;
    ::kill(shown, SIGKILL);
    EXPECT_TRUE(test::waitUntil([&] { return launchersBelow(dir.path()).empty(); }, dir.path(), shown));
    EXPECT_FALSE(std::filesystem::exists(dir / "started")) << "no game was opened";
}

}  // namespace
}  // namespace tarnwick
