// The launcher executable, run from a copy of its bundle with test keys, for every status
// and message of its offline verification modes and its command-line grammar.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/command_line.hpp"
#include "build_settings.hpp"
#include "records/digest.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tools/publish/bundle_publisher.hpp"

namespace tarnwick {
namespace {

using test::ProcessResult;

// Each expected standard-error text is compared whole, trailing newline included, so a change in
// the launcher's wording must be made here too.
constexpr const char* usage = "Usage: TarnwickLauncher --check-only [--installation-root /absolute/path]\n";
constexpr const char* supply = "Supply a signed manifest and any required release artifact.\n";
constexpr const char* unreadable = "The signed update record could not be read.\n";
constexpr const char* unverified = "Tarnwick could not verify the update signature.\n";
constexpr const char* archiveFailed = "The archive failed verification.\n";

// Members are built in declaration order, so dir must precede key, which writes into it, and
// launcher, which trusts the key's public file.
class LauncherCli : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"launcher-cli"};
    test::TestKey key{dir / "update.pub"};
    test::LauncherCopy launcher{dir.path(), key.publicFile};

    // Returns the written path as a string ready to pass on the command line.
    std::string writeRecord(const char* name, std::string_view envelope) {
        test::writeFile(dir / name, envelope);
        return (dir / name).string();
    }
    // Signed with the fixture's own key, so the launcher copy accepts its signature.
    std::string signedManifest() { return writeRecord("manifest-v2.json", key.envelope(test::validManifestPayload())); }
    // Every call writes to the same archive.zip path.
    std::string archive(std::string_view content) {
        test::writeFile(dir / "archive.zip", content);
        return (dir / "archive.zip").string();
    }
    // A signed release record with sequence 4 and version 1, where bytes and sha256 describe the
    // archive to match; "archive bytes" is 13 characters long, hence the 13 used below.
    std::string releaseRecord(std::int64_t bytes, std::string_view sha) {
        return writeRecord("release.json", key.envelope("{\"sequence\":4,\"version\":\"1\",\"bytes\":" +
                                                        std::to_string(bytes) + ",\"sha256\":\"" + std::string(sha) +
                                                        "\"}"));
    }
};

// A verification failure with a known message: status 1, nothing on standard output and exactly
// that text on standard error.
void expectFailure(const ProcessResult& result, const std::string& message) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message);
}

// A library or platform failure: status 1 and exactly one line of its own text.
void expectOneLineFailure(const ProcessResult& result) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.err.empty());
    // find returns the first newline, so it equalling size minus one rules out both an earlier
    // newline and a missing final one.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

TEST_F(LauncherCli, VerifiesASignedManifest) {
    const ProcessResult result = launcher.run({"--verify-manifest", signedManifest()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Verified signed Tarnwick manifest.\n");
    EXPECT_EQ(result.err, "");
}

// Each verify mode needs an exact count: one record for a manifest, and a record plus one path for
// a release or a patch. Too few or too many all get the same supply message.
TEST_F(LauncherCli, WrongArgumentCountsAskForTheRecord) {
    const std::string manifest = signedManifest();
    expectFailure(launcher.run({"--verify-manifest"}), supply);
    expectFailure(launcher.run({"--verify-manifest", manifest, manifest}), supply);
    expectFailure(launcher.run({"--verify-release", manifest}), supply);
    expectFailure(launcher.run({"--verify-patch", manifest}), supply);
    expectFailure(launcher.run({"--verify-release", manifest, manifest, manifest}), supply);
}

// The platform's own error description is printed as is, followed by a newline.
TEST_F(LauncherCli, UnreadableRecordFileGivesThePlatformsDescription) {
    expectFailure(launcher.run({"--verify-manifest", (dir / "missing.json").string()}), "No such file or directory\n");
    expectFailure(launcher.run({"--verify-manifest", dir.path().string()}), "Is a directory\n");
}

// An empty file fails with some single-line reader message, and a record signed by another key
// gives the signature message. A correctly signed manifest with its channel set to "stable" is
// refused for its content, so a good signature alone does not pass.
TEST_F(LauncherCli, RefusedManifestsGiveTheReadersMessage) {
    expectOneLineFailure(launcher.run({"--verify-manifest", writeRecord("empty.json", "")}));
    const test::TestKey other(dir / "other.pub");
    expectFailure(launcher.run({"--verify-manifest", writeRecord("other.json", other.envelope(
                                                                                  test::validManifestPayload()))}),
                  unverified);
    PatchManifest broken = test::validManifest();
    broken.channel = "stable";
    expectFailure(
        launcher.run({"--verify-manifest", writeRecord("broken.json", key.envelope(publish::manifestPayload(broken)))}),
        "The update contains an unsupported file layout.\n");
}

// Padding to exactly manifestEnvelopeLimit with spaces still verifies, so the limit is inclusive;
// 5000 more bytes make the record unreadable instead of verifying a cut prefix.
TEST_F(LauncherCli, ManifestOverTheEnvelopeLimitIsRefusedNotCut) {
    std::string envelope = key.envelope(test::validManifestPayload());
    // This assumes the signed envelope starts shorter than the limit.
    envelope.append(static_cast<std::size_t>(manifestEnvelopeLimit) - envelope.size(), ' ');
    const std::string atLimit = writeRecord("at-limit.json", envelope);
    EXPECT_EQ(launcher.run({"--verify-manifest", atLimit}).status, 0);
    envelope.append(5000, ' ');
    expectFailure(launcher.run({"--verify-manifest", writeRecord("over.json", envelope)}), unreadable);
}

// Without a key resource nothing is readable. A 31-byte key file fails with a one-line message
// other than the signature one, so a malformed key is not reported as a bad signature.
TEST_F(LauncherCli, KeyResourceDecidesWhatIsReadable) {
    const std::string manifest = signedManifest();
    expectFailure(test::LauncherCopy(dir / "keyless", std::nullopt).run({"--verify-manifest", manifest}), unreadable);

    test::writeFile(dir / "short.pub", std::string(31, 'k'));
    const ProcessResult shortKey = test::LauncherCopy(dir / "short", dir / "short.pub").run({"--verify-manifest", manifest});
    expectOneLineFailure(shortKey);
    EXPECT_NE(shortKey.err, unverified);
}

// patchDigest gives the digest of the same 13 bytes the archive holds, so the record matches the
// file exactly.
TEST_F(LauncherCli, VerifiesAReleaseArchive) {
    const std::string file = archive("archive bytes");
    const ProcessResult result = launcher.run({"--verify-release", releaseRecord(13, patchDigest("archive bytes")), file});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Verified signed Tarnwick release.\n");
    EXPECT_EQ(result.err, "");
}

// One changed byte, one extra byte, a directory and a symbolic link whose target matches all fail
// as the archive. Only a missing path gives the platform's description.
TEST_F(LauncherCli, ReleaseArchiveMismatchesFail) {
    const std::string record = releaseRecord(13, patchDigest("archive bytes"));
    expectFailure(launcher.run({"--verify-release", record, archive("archive bytez")}), archiveFailed);
    expectFailure(launcher.run({"--verify-release", record, archive("archive bytes!")}), archiveFailed);
    expectFailure(launcher.run({"--verify-release", record, dir.path().string()}), archiveFailed);
    expectFailure(launcher.run({"--verify-release", record, (dir / "gone.zip").string()}),
                  "No such file or directory\n");
    std::filesystem::create_symlink(archive("archive bytes"), dir / "link.zip");
    expectFailure(launcher.run({"--verify-release", record, (dir / "link.zip").string()}), archiveFailed);
}

// Both records fail with their own message while the archive path is missing; had the archive been
// opened first, the missing-file text would appear instead.
TEST_F(LauncherCli, ReleaseRecordIsCheckedBeforeTheArchive) {
    const std::string missing = (dir / "gone.zip").string();
    std::string envelope = key.envelope("{\"sequence\":4,\"version\":\"1\",\"bytes\":1,\"sha256\":\"" +
                                        patchDigest("x") + "\"}");
    envelope.append(16'385 - envelope.size(), ' ');
    expectFailure(launcher.run({"--verify-release", writeRecord("big.json", envelope), missing}), unreadable);
    expectFailure(launcher.run({"--verify-release", releaseRecord(0, patchDigest("x")), missing}),
                  "Invalid legacy release record.\n");
}

// SetUp seals and publishes the bundle before each test, and the launcher copy trusts both its
// update key and its seal key.
class VerifyPatchCli : public testing::Test {
protected:
    test::GameBundle game;
    test::LauncherCopy launcher{game.dir / "launcher", game.updateKey.publicFile, game.sealKey.publicFile};

    void SetUp() override { game.sealAndPublish(); }

    // Re-signs an edited manifest with the bundle's update key, so only its content can cause a
    // refusal.
    std::string signedManifest(const PatchManifest& manifest) {
        test::writeFile(game.dir / "changed.json", game.updateKey.envelope(publish::manifestPayload(manifest)));
        return (game.dir / "changed.json").string();
    }
};

// The bundle also verifies when its root is given relative to the current directory.
TEST_F(VerifyPatchCli, VerifiesAnExportedBundleWithTheReleaseLine) {
    const ProcessResult result = launcher.run({"--verify-patch", game.manifestFile.string(), game.root.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Verified signed Tarnwick release.\n");
    EXPECT_EQ(result.err, "");
    const auto relative = std::filesystem::relative(game.root);
    EXPECT_EQ(launcher.run({"--verify-patch", game.manifestFile.string(), relative.string()}).status, 0);
}

// Three faults, each with its own message. The extra file is written last because the permission
// run uses the same bundle and would otherwise meet that fault instead.
TEST_F(VerifyPatchCli, ReportsWhatIsWrongWithTheBundle) {
    PatchManifest wrongMode = game.manifest;
    for (PatchFile& file : wrongMode.files)
        if (file.path == "Contents/MacOS/Tarnwick") file.mode = 0644;
    expectFailure(launcher.run({"--verify-patch", signedManifest(wrongMode), game.root.string()}),
                  "An exported file has incorrect permissions.\n");
    expectFailure(launcher.run({"--verify-patch", game.manifestFile.string(), (game.dir / "absent.app").string()}),
                  "Invalid game directory.\n");
    test::writeFile(game.root / "Contents/Resources/extra", "x");
    expectFailure(launcher.run({"--verify-patch", game.manifestFile.string(), game.root.string()}),
                  "The installed game contains missing or unexpected files.\n");
}

// The manifest names another platform and the bundle path is absent, yet the layout message
// appears, so the manifest is judged first.
TEST_F(VerifyPatchCli, RefusesTheManifestBeforeLookingAtTheBundle) {
    PatchManifest broken = game.manifest;
    broken.platform = "linux";
    expectFailure(launcher.run({"--verify-patch", signedManifest(broken), (game.dir / "absent.app").string()}),
                  "The update contains an unsupported file layout.\n");
}

// A copy given only the update key refuses even a correctly sealed bundle, with the signature
// message.
TEST_F(VerifyPatchCli, LauncherWithoutSealKeyAcceptsNoBundle) {
    const test::LauncherCopy unsealed(game.dir / "no-seal-key", game.updateKey.publicFile);
    expectFailure(unsealed.run({"--verify-patch", game.manifestFile.string(), game.root.string()}),
                  "The game's macOS signature could not be verified.\n");
}

// A refused line prints usage on standard error with status 2, distinct from status 1 for a failed
// verification. The last row shows a verify flag after --check-only is refused rather than run.
TEST_F(LauncherCli, RefusedCommandLinesPrintUsageWithStatus2) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check-only", "--installation-root", "relative"},
          {"--installation-root", "/abs"},
          {"--check-only", "/abs", "--installation-root"},
          {"--check-only", "extra"},
          {"--check-only", "--verify-manifest", "m"}}) {
        const ProcessResult result = launcher.run(args);
        EXPECT_EQ(result.status, 2) << args[0];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, usage);
    }
}

// "--help" and "--version" answer on standard output with status 0, before any window or
// pass: nothing is created below the data folder and no display is needed.
TEST_F(LauncherCli, HelpAndVersionAnswerWithoutAWindowOrAPass) {
    const std::string help(app::helpText);
    const std::string version = "TarnwickLauncher " + std::string(settings::launcherVersion) + "\nLauncher revision " +
                                std::string(settings::launcherRevision) + "\n";
    struct Row {
        std::vector<std::string> args;
        // out refers to help or version, both of which outlive the loop.
        const std::string& out;
    };
    for (const Row& row : {Row{{"--help"}, help}, Row{{"-h"}, help}, Row{{"--help", "--check-only"}, help},
                           Row{{"--version"}, version}, Row{{"--version", "--installation-root"}, version}}) {
        // HOME points at the test directory so the check below sees any data folder made, and the
        // empty display variables leave no display to open.
        const ProcessResult result =
            launcher.run(row.args, {"HOME=" + dir.path().string(), "XDG_DATA_HOME=", "DISPLAY=", "QT_QPA_PLATFORM="});
        EXPECT_EQ(result.status, 0) << row.args[0] << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / ".local"));
    // The help text must also name each of the four run modes.
    for (const char* mode : {"--check-only", "--verify-manifest", "--verify-release", "--verify-patch"})
        EXPECT_NE(help.find(mode), std::string::npos) << mode;
}

// This build's update host does not exist: a headless pass fails with one line on standard
// error and nothing on standard output, after creating the installation root it was given
// (the default one below the data folder, or the explicit one).
TEST_F(LauncherCli, AHeadlessPassThatCannotReachTheServerFailsWithOneLine) {
    // With XDG_DATA_HOME empty, the default root falls below HOME/.local/share.
    const std::vector<std::string> home{"HOME=" + dir.path().string(), "XDG_DATA_HOME="};
    // The space in the name checks that the path reaches the launcher as one argument.
    const auto explicitRoot = dir / "explicit root";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check-only"}, {"--check-only", "--installation-root", explicitRoot.string()}})
        expectOneLineFailure(launcher.run(args, home));
    // Each root gets a v2 subdirectory even though the pass then fails.
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".local/share/Tarnwick Beta/v2"));
    EXPECT_TRUE(std::filesystem::is_directory(explicitRoot / "v2"));
    // Without a display the window cannot open: one line, never a silent success or an abort.
    expectOneLineFailure(launcher.run({}, {"HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}));
}

}  // namespace
}  // namespace tarnwick
