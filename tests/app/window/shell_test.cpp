/*
 * Runs the `Shell` with a real `LauncherWindow` through complete update passes against a local
 * HTTPS server that serves a published game bundle, and a launch service process. The game
 * executable is a shell script that records its path, arguments and grant variable in a file the
 * tests read back. `run` starts the update and spins the Qt event loop. A failure is noticed
 * through the retry button being shown, and a finished pass through the `Ending` callback, which
 * stores the status and quits the loop. The tests check what the window shows, whether and how the
 * game was started, and which requests the server saw.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <optional>

#include "app/window/launcher_window.hpp"
#include "app/window/shell.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/launch_service.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/wait.hpp"
#include "update/layout.hpp"

namespace tarnwick::window {
namespace {

// One revision string shared by the published builds and the launcher's configuration. The
// handover test publishes a build with a different one.
const std::string revision(64, 'b');

// Runs a callback whenever the watched widget is shown.
class OnShow : public QObject {
public:
    // Filters the watched widget's events through this object, which therefore must outlive the
    // loop that uses it.
    OnShow(QWidget* watched, std::function<void()> shown) : shown_(std::move(shown)) { watched->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Returning false lets the show event go on to the widget.
        if (event->type() == QEvent::Show) shown_();
        return false;
    }

private:
    std::function<void()> shown_;
};

// The window mode against nginx serving the game and a launch service of ours: the game is
// a script that writes down how it was started.
class WindowMode : public testing::Test {
protected:
    test::GameBundle game;
    platform::TemporaryDirectory dir{"window-mode"};
    std::filesystem::path root = dir / "Tarnwick Beta";
    std::unique_ptr<test::NginxServer> nginx;
    // Stays empty until the shell's ending runs, so it shows whether the pass ended at all.
    std::optional<int> ended;

    void SetUp() override {
        // The script writes to a temporary name and then renames it, so `started` never reads a
        // half-written record. The record ends with the grant line.
        test::writeFile(game.root / "Contents/MacOS/Tarnwick",
                        "#!/bin/sh\n"
                        "out='" + (dir / "started").string() + "'\n"
                        "{ echo \"game=$0\"; for a in \"$@\"; do echo \"arg=$a\"; done\n"
                        "  echo \"grant=$TARNWICK_LAUNCH_GRANT\"; } > \"$out.tmp\"\n"
                        "mv \"$out.tmp\" \"$out\"\n",
                        0755);
        // Build 3 is published before the server starts, so the first manifest request already
        // finds it.
        publishBuild(3);
        nginx = std::make_unique<test::NginxServer>(game.site);
    }

    void publishBuild(std::int64_t sequence) { game.sealAndPublishBuild(sequence, revision); }

    // Points the launch at the test service and trusts the test CA for that connection.
    app::Launcher launcher(const test::LaunchServiceProcess& service) const {
        app::Launcher chosen{root, {}, false,
                             {nginx->updateRoot(), {{}, nginx->caPem()}, game.updateKey.publicFile,
                              game.sealKey.publicFile, revision}};
        chosen.launch.endpoint = service.url("/api/game/launch");
        chosen.launch.extraCaPem = test::testCertificates().caPem;
        return chosen;
    }

    // Runs the event loop until a pass ends the process (as far as this test lets it) or a
    // failure is shown and `onFailure` declines to go on.
    void run(Shell& shell, LauncherWindow& window, const std::function<bool()>& onFailure) {
        // `showFailure` makes the retry button visible, so its show event marks each failure. A
        // false answer from `onFailure` ends the loop.
        const OnShow failure(window.findChild<QPushButton*>("retry"), [&] {
            if (!onFailure()) QCoreApplication::quit();
        });
        // Starting the update before `exec` lets its work run inside the event loop.
        shell.startUpdate();
        QApplication::exec();
    }

    // Replaces ending the process. The queued call records the status and quits only after the
    // shell's current call has returned.
    Shell::Ending endInTheTest() {
        return [this](int status) {
            QMetaObject::invokeMethod(
                qApp,
                [this, status] {
                    ended = status;
                    QCoreApplication::quit();
                },
                Qt::QueuedConnection);
        };
    }

    // Waits for the renamed record to appear and returns its full text.
    std::string started() const {
        EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir / "started"); }, dir.path()));
        const auto bytes = test::readFile(dir / "started");
        return {bytes.begin(), bytes.end()};
    }
};

std::string statusOf(const LauncherWindow& window) { return window.findChild<QLabel*>("status")->text().toStdString(); }

TEST_F(WindowMode, InstallsOpensTheGameWithAGrantAndEnds) {
    const test::LaunchServiceProcess service(dir.path(), 3);
    // No resource folder is given, so the window shows without a picture or lettering.
    LauncherWindow window(std::nullopt);
    {
        // The shell lives in an inner scope and is destroyed before the window is checked.
        Shell shell(launcher(service), &window, endInTheTest());
        run(shell, window, [&] {
            ADD_FAILURE() << "the pass failed: " << statusOf(window);
            return false;
        });
    }
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(statusOf(window), app::openingText);
    EXPECT_EQ(window.findChild<QProgressBar*>("progress")->maximum(), 0) << "indeterminate";
    EXPECT_EQ(window.findChild<QLabel*>("count")->text(), "");
    const std::string launch = started();
    EXPECT_NE(launch.find("/releases/"), std::string::npos) << "the installed copy is opened: " << launch;
    // The arguments follow "--" in this order, and the grant line comes right after them.
    EXPECT_NE(launch.find("\narg=--\narg=--beta\narg=--party-guest\ngrant="), std::string::npos) << launch;
    // The 1 counts the newline `echo` writes after the grant.
    EXPECT_EQ(launch.substr(launch.find("grant=") + 6).size(), 43u + 1) << "a grant of 43 characters";
}

// The service wants a newer build than the one offered: the failure is shown with a retry;
// once the newer build is published, the retry updates to it and opens it.
TEST_F(WindowMode, ARefusedLaunchIsShownAndTheRetryRunsAWholeNewPass) {
    // The service is given 4 while only build 3 is published, so the first pass ends in a refusal.
    const test::LaunchServiceProcess service(dir.path(), 4);
    LauncherWindow window(std::nullopt);
    int failures = 0;
    {
        Shell shell(launcher(service), &window, endInTheTest());
        run(shell, window, [&] {
            ++failures;
            EXPECT_EQ(statusOf(window), "A new Tarnwick release arrived. Open the launcher again to install it.");
            EXPECT_TRUE(window.findChild<QProgressBar*>("progress")->isHidden());
            // A second failure stops the loop, and the expected count of 1 then fails the test.
            if (failures > 1) return false;
            // Build 4 is published before the click, so the new pass started by the retry finds
            // it.
            publishBuild(4);
            window.findChild<QPushButton*>("retry")->click();
            return true;
        });
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(statusOf(window), app::openingText);
    // The published manifest gives the identity from which build 4's installed bundle path is
    // formed.
    const ReadManifest published = PatchManifest::read(test::readFile(game.manifestFile), game.updateKey.publicKey());
    EXPECT_NE(started().find("game=" + (root / layout::releaseBundle(published.identity)).string()), std::string::npos)
        << "build 4 is the one opened";
}

// A launcher started by a handover that finds a build needing yet another launcher shows
// the failure (with its retry) instead of handing over again.
TEST_F(WindowMode, ALauncherHandedOverToShowsThatTheReleasesAreChanging) {
    // Build 4 carries a revision other than the launcher's, which the test comment above describes
    // as a build needing yet another launcher.
    game.sealAndPublishBuild(4, std::string(64, 'c'));
    const test::LaunchServiceProcess service(dir.path(), 4);
    LauncherWindow window(std::nullopt);
    app::Launcher handedOver = launcher(service);
    handedOver.update.handover = Handover::forbidden;
    int failures = 0;
    {
        Shell shell(handedOver, &window, endInTheTest());
        run(shell, window, [&] {
            ++failures;
            return false;
        });
    }
    EXPECT_EQ(failures, 1);
    // The ending never ran, so the process would have stayed open showing the failure.
    EXPECT_EQ(ended, std::nullopt);
    EXPECT_EQ(statusOf(window), "The launcher and game releases are changing. Please try again.");
    EXPECT_FALSE(window.findChild<QPushButton*>("retry")->isHidden());
    // Only the manifest was fetched, so nothing was downloaded before the pass stopped.
    const auto requests = nginx->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().uri, "/beta/mac/manifest-v2.json");
}

}  // namespace
}  // namespace tarnwick::window
