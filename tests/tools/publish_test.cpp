// The publisher tool end to end: what it publishes, the launcher accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "tests/support/fixtures.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {
namespace {

using test::ProcessResult;

class PublishTool : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"publish-tool"};
    std::filesystem::path game = dir / "Tarnwick.app";

    ProcessResult publish(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"publish",   "--key",     (dir / "update.pem").string(),
                                      "--bundle",  game.string(), "--out",
                                      (dir / "site").string(), "--version", "1.2.3",
                                      "--sequence", "5",       "--launcher-revision",
                                      std::string(64, 'c')};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProcess(test::publishTool(), args);
    }

    void SetUp() override {
        const ProcessResult keygen = test::runProcess(
            test::publishTool(),
            {"keygen", "--private", (dir / "update.pem").string(), "--public", (dir / "update.pub").string()});
        ASSERT_EQ(keygen.status, 0) << keygen.err;
        test::writeFile(game / "Contents/Info.plist", "<plist/>");
        auto pack = test::noiseBytes(6'000'000, 11);
        pack[1'000'000] = '{';
        pack[1'000'001] = '9';
        pack[1'000'002] = 0x03;
        test::writeFile(game / "Contents/Resources/pack.bin", pack);
        test::writeFile(game / "Contents/MacOS/Tarnwick", "#!/bin/sh\n", 0700);
        test::writeFile(game / "Contents/Resources/empty", "");
        std::filesystem::create_symlink("MacOS/Tarnwick", game / "Contents/Game");
    }
};

TEST_F(PublishTool, KeygenWritesAPrivateKeyOnlyTheOwnerCanReadAndNeverReplacesIt) {
    struct stat info {};
    ASSERT_EQ(::stat((dir / "update.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(std::filesystem::file_size(dir / "update.pub"), 32u);
    const ProcessResult again = test::runProcess(
        test::publishTool(), {"keygen", "--private", (dir / "update.pem").string(), "--public", (dir / "x.pub").string()});
    EXPECT_EQ(again.status, 1);

    // A run that did write a key says nothing of it: the key's PEM marker is in the file, never in the output.
    const ProcessResult fresh = test::runProcess(
        test::publishTool(), {"keygen", "--private", (dir / "fresh.pem").string(), "--public", (dir / "fresh.pub").string()});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const auto pem = test::readFile(dir / "fresh.pem");
    EXPECT_NE(std::string(pem.begin(), pem.end()).find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ((fresh.out + fresh.err).find("PRIVATE"), std::string::npos);
}

TEST_F(PublishTool, PublishedManifestAndObjectsDescribeTheBundle) {
    const ProcessResult result = publish();
    ASSERT_EQ(result.status, 0) << result.err;
    const auto envelope = test::readFile(dir / "site/manifest-v2.json");
    const ReadManifest read = PatchManifest::read(envelope, dir / "update.pub");
    const PatchManifest& manifest = read.manifest;
    EXPECT_EQ(manifest.version, "1.2.3");
    EXPECT_EQ(manifest.sequence, 5);
    EXPECT_EQ(manifest.directories, (std::vector<std::string>{"Contents", "Contents/MacOS", "Contents/Resources"}));
    ASSERT_EQ(manifest.symlinks.size(), 1u);
    EXPECT_EQ(manifest.symlinks[0].target, "MacOS/Tarnwick");
    for (const PatchFile& file : manifest.files) {
        EXPECT_EQ(file.sha256, fileDigest(game / file.path)) << file.path;
        EXPECT_EQ(file.mode, file.path == "Contents/MacOS/Tarnwick" ? 0755 : 0644) << file.path;
        for (const PatchChunk& chunk : file.chunks) {
            const auto object = dir / "site/objects" / chunk.sha256.substr(0, 2) / (chunk.sha256 + ".bin");
            EXPECT_EQ(fileDigest(object), chunk.sha256);
            EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(object)), chunk.bytes);
        }
    }
    const auto pack = std::find_if(manifest.files.begin(), manifest.files.end(),
                                   [](const PatchFile& f) { return f.path == "Contents/Resources/pack.bin"; });
    ASSERT_NE(pack, manifest.files.end());
    EXPECT_EQ(pack->chunks.front().bytes, 1'000'003);  // cut just after the marker

    const ProcessResult again = publish();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(", 0 new objects"), std::string::npos) << again.out;

    const test::LauncherCopy launcher(dir / "launcher", dir / "update.pub");
    EXPECT_EQ(launcher.run({"--verify-manifest", (dir / "site/manifest-v2.json").string()}).status, 0);
}

TEST_F(PublishTool, RefusesABundleThatBreaksALayoutRuleNamingThePath) {
    test::writeFile(game / "Contents/Resources/bad:name", "x");
    const ProcessResult result = publish();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Contents/Resources/bad:name"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "site/manifest-v2.json"));
}

TEST_F(PublishTool, RefusesLinksLeavingTheBundleAndFifos) {
    std::filesystem::create_symlink("../../outside", game / "Contents/Escape");
    ProcessResult result = publish();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Contents/Escape"), std::string::npos) << result.err;
    std::filesystem::remove(game / "Contents/Escape");
    ASSERT_EQ(::mkfifo((game / "Contents/pipe").c_str(), 0644), 0);
    result = publish();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Contents/pipe"), std::string::npos) << result.err;
}

TEST_F(PublishTool, SignsAReleaseRecordTheLauncherAccepts) {
    test::writeFile(dir / "game.zip", "zip bytes");
    const ProcessResult signedRecord =
        test::runProcess(test::publishTool(), {"release", "--key", (dir / "update.pem").string(), "--archive",
                                               (dir / "game.zip").string(), "--out", (dir / "release.json").string(),
                                               "--sequence", "9", "--version", "0.9"});
    ASSERT_EQ(signedRecord.status, 0) << signedRecord.err;
    const test::LauncherCopy launcher(dir / "launcher", dir / "update.pub");
    const ProcessResult verified =
        launcher.run({"--verify-release", (dir / "release.json").string(), (dir / "game.zip").string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST_F(PublishTool, PreviewsAnUpdateFromAPublishedFolderToABundle) {
    ASSERT_EQ(publish().status, 0);
    auto pack = test::readFile(game / "Contents/Resources/pack.bin");
    pack[5'000'000] ^= 1;  // inside one 2 MiB chunk of the pack
    test::writeFile(game / "Contents/Resources/pack.bin", pack);
    const ProcessResult preview = test::runProcess(
        test::publishTool(), {"preview", "--from", (dir / "site").string(), "--to", game.string(), "--json"});
    ASSERT_EQ(preview.status, 0) << preview.err;
    EXPECT_NE(preview.out.find("\"updateObjects\":1,"), std::string::npos) << preview.out;
    EXPECT_NE(preview.out.find("\"path\":\"Contents/Resources/pack.bin\""), std::string::npos) << preview.out;
    const ProcessResult missing =
        test::runProcess(test::publishTool(), {"preview", "--from", (dir / "nowhere").string(), "--to", game.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find((dir / "nowhere/manifest-v2.json").string()), std::string::npos) << missing.err;
}

TEST_F(PublishTool, UnknownOptionsAreUsageErrors) {
    EXPECT_EQ(test::runProcess(test::publishTool(), {"publish", "--nonsense", "1"}).status, 2);
    EXPECT_EQ(test::runProcess(test::publishTool(), {"--help"}).status, 0);
}

}  // namespace
}  // namespace tarnwick
