// The publisher tool end to end: what it publishes, the launcher accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "records/printable.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tools/publish/bundle_publisher.hpp"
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
    const ReadManifest read = PatchManifest::read(envelope, PublicKey::load(dir / "update.pub"));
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
    // Found only once every file was cut, yet no object of the refused bundle was published.
    EXPECT_FALSE(std::filesystem::exists(dir / "site/objects"));
}

TEST_F(PublishTool, RefusesABundleOverTheTotalSizeFromItsListingBeforeStoringAnything) {
    const auto sparse = game / "Contents/Resources/sparse.bin";
    std::ofstream(sparse).close();
    std::filesystem::resize_file(sparse, static_cast<std::uintmax_t>(ManifestLimits::maxTotalBytes));
    const ProcessResult result = publish();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Contents/Resources/sparse.bin: breaks the launcher's layout rule (total size)"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "site/objects"));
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

// Swaps part of the bundle between its listing and the reading of its files: what a
// publisher reading through full paths would follow out of the bundle into the object store.
struct SwapCase {
    const char* name;
    void (*swap)(const std::filesystem::path& resources, const std::filesystem::path& outside,
                 const std::filesystem::path& aside);
};

const SwapCase swapCases[] = {
    {"link_in_place_of_a_folder",
     [](const auto& resources, const auto& outside, const auto& aside) {
         std::filesystem::rename(resources, aside);
         std::filesystem::create_directory_symlink(outside, resources);
     }},
    {"folder_moved_in_from_elsewhere",
     [](const auto& resources, const auto& outside, const auto& aside) {
         std::filesystem::rename(resources, aside);
         std::filesystem::rename(outside, resources);
     }},
    {"hard_link_in_place_of_a_file",
     [](const auto& resources, const auto& outside, const auto&) {
         std::filesystem::remove(resources / "pack.bin");
         std::filesystem::create_hard_link(outside / "pack.bin", resources / "pack.bin");
     }},
};

class SwappedBundle : public PublishTool, public testing::WithParamInterface<SwapCase> {
protected:
    std::filesystem::path outside = dir / "outside";
    const std::string secret = "-----BEGIN PRIVATE KEY----- of someone else, outside the bundle";

    void SetUp() override {
        PublishTool::SetUp();
        std::filesystem::create_directory(outside);
        // The names the listing found, so a reader following the swap would find files there.
        test::writeFile(outside / "empty", secret, 0600);
        test::writeFile(outside / "pack.bin", secret, 0600);
    }

    // Publishes in this process, swapping just before the first file below Resources is read.
    std::string publishSwapping() {
        const publish::SigningKey key = publish::SigningKey::load(dir / "update.pem");
        try {
            (void)publish::publishBundle({game, dir / "site", "1.2.3", 5, std::string(64, 'c')}, key,
                                         [&](const std::string& path) {
                                             if (path == "Contents/Resources/empty")
                                                 GetParam().swap(game / "Contents/Resources", outside, dir / "aside");
                                         });
        } catch (const std::runtime_error& refusal) {
            return refusal.what();
        }
        return "published";
    }

    bool secretInAnyPublishedFile() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "site")) {
            if (!entry.is_regular_file()) continue;
            const auto bytes = test::readFile(entry.path());
            if (std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()) != bytes.end()) return true;
        }
        return false;
    }
};

TEST_P(SwappedBundle, PublishingFailsAndNoOutsideByteIsPublished) {
    const std::string outcome = publishSwapping();
    EXPECT_TRUE(outcome.starts_with("refusing to publish: Contents/Resources/")) << outcome;
    EXPECT_FALSE(secretInAnyPublishedFile());
    EXPECT_FALSE(std::filesystem::exists(dir / "site/manifest-v2.json"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "site"));  // no object and no scratch folder left
}

INSTANTIATE_TEST_SUITE_P(BetweenListingAndReading, SwappedBundle, testing::ValuesIn(swapCases), test::RowName());

// Every file a tool is given, as a FIFO or a link in place of the real thing. The tool runs as
// a child with a deadline, so an open that blocks fails the test instead of hanging it.
enum class OddFile { fifo, link };

struct InputCase {
    const char* name;
    const char* program;
    OddFile kind;
    const char* oddPath;  // below the test's folder
    std::vector<std::string> (*command)(const std::filesystem::path& dir, const std::filesystem::path& odd);
    const char* why;
};

std::vector<std::string> publishWithKey(const std::filesystem::path& dir, const std::filesystem::path& key) {
    return {"publish", "--key", key.string(), "--bundle", (dir / "Tarnwick.app").string(), "--out",
            (dir / "site").string(), "--version", "1", "--sequence", "1", "--launcher-revision", std::string(64, 'c')};
}

std::vector<std::string> previewFromSite(const std::filesystem::path& dir, const std::filesystem::path&) {
    return {"preview", "--from", (dir / "site").string(), "--to", (dir / "Tarnwick.app").string()};
}

// Far beyond any refusal; only an open that blocks ever reaches it.
constexpr auto blockedAfter = std::chrono::seconds(60);

constexpr const char* notRegular = " is not a regular file";
constexpr const char* aLink = " is a symbolic link";

const InputCase inputCases[] = {
    {"publish_key_fifo", TARNWICK_TEST_PUBLISH_TOOL, OddFile::fifo, "odd.pem", publishWithKey, notRegular},
    {"publish_key_link", TARNWICK_TEST_PUBLISH_TOOL, OddFile::link, "odd.pem", publishWithKey, aLink},
    {"seal_key_fifo", TARNWICK_TEST_PUBLISH_TOOL, OddFile::fifo, "odd.pem",
     [](const auto& dir, const auto& odd) -> std::vector<std::string> {
         return {"seal", "--key", odd.string(), "--bundle", (dir / "Tarnwick.app").string()};
     },
     notRegular},
    {"sign_payload_fifo", TARNWICK_TEST_PUBLISH_TOOL, OddFile::fifo, "payload.json",
     [](const auto& dir, const auto& odd) -> std::vector<std::string> {
         return {"sign", "--key", (dir / "update.pem").string(), "--payload", odd.string(), "--out",
                 (dir / "signed.json").string()};
     },
     notRegular},
    {"release_archive_fifo", TARNWICK_TEST_PUBLISH_TOOL, OddFile::fifo, "game.zip",
     [](const auto& dir, const auto& odd) -> std::vector<std::string> {
         return {"release", "--key", (dir / "update.pem").string(), "--archive", odd.string(), "--out",
                 (dir / "release.json").string(), "--sequence", "1", "--version", "1"};
     },
     notRegular},
    {"preview_manifest_fifo", TARNWICK_TEST_PUBLISH_TOOL, OddFile::fifo, "site/manifest-v2.json", previewFromSite,
     notRegular},
    {"preview_manifest_link", TARNWICK_TEST_PUBLISH_TOOL, OddFile::link, "site/manifest-v2.json", previewFromSite,
     aLink},
    {"launch_service_certificate_fifo", TARNWICK_TEST_LAUNCH_SERVICE, OddFile::fifo, "service.pem",
     [](const auto& dir, const auto& odd) -> std::vector<std::string> {
         return {"--listen", "127.0.0.1", "--port", "1", "--certificate", odd.string(), "--key",
                 (dir / "service.key").string(), "--sequence", "1"};
     },
     notRegular},
};

class ToolInput : public PublishTool, public testing::WithParamInterface<InputCase> {};

TEST_P(ToolInput, IsRefusedAtOnceNamingIt) {
    const InputCase& row = GetParam();
    const std::filesystem::path odd = dir / row.oddPath;
    std::filesystem::create_directories(odd.parent_path());
    if (row.kind == OddFile::fifo)
        ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
    else
        std::filesystem::create_symlink(dir / "update.pem", odd);
    const ProcessResult result =
        test::runProcessWithin(blockedAfter, row.program, row.command(dir.path(), odd));
    ASSERT_EQ(result.ending, ProcessResult::Ending::finished) << "blocked on " << odd;
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(odd.string() + row.why), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(GivenAs, ToolInput, testing::ValuesIn(inputCases), test::RowName());

// A name that would drive a terminal (retitle it, clear the screen) wherever a tool prints a
// name: the output holds its escaped form and not one control byte.
struct PrintCase {
    const char* name;
    std::vector<std::string> (*command)(const std::filesystem::path& dir, const std::filesystem::path& hostile);
    int status;
};

const PrintCase printCases[] = {
    {"preview_table", previewFromSite, 0},
    {"preview_json",
     [](const auto& dir, const auto& hostile) {
         auto args = previewFromSite(dir, hostile);
         args.push_back("--json");
         return args;
     },
     0},
    {"publish_refusal",
     [](const auto& dir, const auto&) { return publishWithKey(dir, dir / "update.pem"); }, 1},
    {"seal_of_a_bundle_named_so",
     [](const auto& dir, const auto& hostile) -> std::vector<std::string> {
         return {"seal", "--key", (dir / "update.pem").string(), "--bundle", (dir / hostile.filename()).string()};
     },
     0},
    {"keygen_files_named_so",
     [](const auto& dir, const auto& hostile) -> std::vector<std::string> {
         return {"keygen", "--private", (dir / hostile.filename()).string() + ".pem", "--public",
                 (dir / hostile.filename()).string() + ".pub"};
     },
     0},
    {"unknown_command_named_so",
     [](const auto&, const auto& hostile) -> std::vector<std::string> { return {hostile.filename().string()}; }, 2},
};

class PrintedName : public PublishTool, public testing::WithParamInterface<PrintCase> {
protected:
    const std::string raw = "evil\x1B]0;owned\x07\x1B[2J.bin";
};

bool holdsControlBytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\n') || byte == 0x7F;
    });
}

TEST_P(PrintedName, IsEscapedInEveryOutput) {
    ASSERT_EQ(publish().status, 0);  // the published build to preview from
    const std::filesystem::path hostile = game / "Contents/Resources" / raw;
    test::writeFile(hostile, "a changed file");
    std::filesystem::create_directories(dir / raw / "Contents");
    const ProcessResult result = test::runProcess(test::publishTool(), GetParam().command(dir.path(), hostile));
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    const std::string printed = result.out + result.err;
    EXPECT_FALSE(holdsControlBytes(printed)) << printed;
    // Escaped once, and in JSON once more as a string.
    std::string inJson;
    for (const char c : printableName(raw)) inJson += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_TRUE(printed.find(printableName(raw)) != std::string::npos || printed.find(inJson) != std::string::npos)
        << printed;
}

INSTANTIATE_TEST_SUITE_P(Printing, PrintedName, testing::ValuesIn(printCases), test::RowName());

TEST_F(PublishTool, UnknownOptionsAreUsageErrors) {
    EXPECT_EQ(test::runProcess(test::publishTool(), {"publish", "--nonsense", "1"}).status, 2);
    EXPECT_EQ(test::runProcess(test::publishTool(), {"--help"}).status, 0);
}

}  // namespace
}  // namespace tarnwick
