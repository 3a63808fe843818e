// The publisher tool end to end: what it publishes, the launcher accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

#include "build_settings.hpp"
#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "records/printable.hpp"
#include "records/release.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {
namespace {

using test::ProcessResult;

ProcessResult tool(const std::vector<std::string>& args) { return test::runProcess(test::publishTool(), args); }

// The revision of the launcher players run in these tests.
const std::string playersRevision(64, 'c');

class PublishTool : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"publish-tool"};
    std::filesystem::path game = dir / "Tarnwick.app";

    // publish as a publisher types it: the bundle, its keys and the launcher players run.
    std::vector<std::string> publishArgs(std::int64_t sequence, const std::string& revision = playersRevision) const {
        return {"publish", "--key", (dir / "update.pem").string(), "--seal-public", (dir / "codesign.pub").string(),
                "--bundle", game.string(), "--out", (dir / "site").string(), "--version", "1." + std::to_string(sequence),
                "--sequence", std::to_string(sequence), "--launcher-revision", revision};
    }

    ProcessResult seal(const std::string& key = "codesign.pem") {
        return tool({"seal", "--key", (dir / key).string(), "--bundle", game.string()});
    }

    // Seals the bundle as it is now and publishes it (as build 5 unless `extra` says otherwise).
    ProcessResult publish(const std::vector<std::string>& extra = {}) {
        const ProcessResult sealed = seal();
        if (sealed.status != 0) return sealed;
        std::vector<std::string> args = publishArgs(5);
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }

    void keygen(const std::string& name) {
        const ProcessResult made = tool({"keygen", "--private", (dir / (name + ".pem")).string(), "--public",
                                         (dir / (name + ".pub")).string()});
        ASSERT_EQ(made.status, 0) << made.err;
    }

    void SetUp() override {
        keygen("update");
        keygen("codesign");
        test::writeFile(game / "Contents/Info.plist", test::infoPlist(settings::gameBundleIdentifier));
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
    EXPECT_EQ(manifest.version, "1.5");
    EXPECT_EQ(manifest.sequence, 5);
    EXPECT_EQ(manifest.directories, (std::vector<std::string>{"Contents", "Contents/MacOS", "Contents/Resources",
                                                              "Contents/_CodeSignature"}));
    ASSERT_EQ(manifest.symlinks.size(), 1u);
    EXPECT_EQ(manifest.symlinks[0].target, "MacOS/Tarnwick");
    for (const PatchFile& file : manifest.files) {
        EXPECT_EQ(file.sha256.text(), fileDigest(game / file.path)) << file.path;
        EXPECT_EQ(file.mode, file.path == "Contents/MacOS/Tarnwick" ? 0755 : 0644) << file.path;
        for (const PatchChunk& chunk : file.chunks) {
            const auto object = dir / "site/objects" / chunk.sha256.text().substr(0, 2) / (chunk.sha256.text() + ".bin");
            EXPECT_EQ(fileDigest(object), chunk.sha256.text());
            EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(object)), chunk.bytes);
        }
    }
    const auto pack = std::find_if(manifest.files.begin(), manifest.files.end(),
                                   [](const PatchFile& f) { return f.path == "Contents/Resources/pack.bin"; });
    ASSERT_NE(pack, manifest.files.end());
    EXPECT_EQ(pack->chunks.front().bytes, 1'000'003);  // cut just after the marker

    const ProcessResult again = publish({"--sequence", "6"});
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
    const ProcessResult result = tool(publishArgs(5));  // refused before the seal is looked at
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Contents/Resources/sparse.bin: breaks the launcher's layout rule (total size)"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "site/objects"));
    EXPECT_FALSE(std::filesystem::exists(dir / "site/manifest-v2.json"));
}

TEST_F(PublishTool, RefusesLinksLeavingTheBundleAndFifos) {
    std::filesystem::create_symlink("../../outside", game / "Contents/Escape");
    ProcessResult result = tool(publishArgs(5));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Contents/Escape"), std::string::npos) << result.err;
    std::filesystem::remove(game / "Contents/Escape");
    ASSERT_EQ(::mkfifo((game / "Contents/pipe").c_str(), 0644), 0);
    result = tool(publishArgs(5));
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
            publish::PublishSteps steps;
            steps.beforeEachRead = [&](const std::string& path) {
                if (path == "Contents/Resources/empty")
                    GetParam().swap(game / "Contents/Resources", outside, dir / "aside");
            };
            (void)publish::publishBundle({game, dir / "site", "1.2.3", 5, std::string(64, 'c')}, key, steps);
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
    return {"publish", "--key", key.string(), "--seal-public", (dir / "codesign.pub").string(), "--bundle",
            (dir / "Tarnwick.app").string(), "--out", (dir / "site").string(), "--version", "1", "--sequence", "9",
            "--launcher-revision", playersRevision};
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


// Everything in a published folder as players could fetch it: each path with its kind,
// mode and content digest.
std::map<std::string, std::string> folderState(const std::filesystem::path& folder) {
    std::map<std::string, std::string> state;
    if (!std::filesystem::exists(folder)) return state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string path = std::filesystem::relative(entry.path(), folder).string();
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        state[path] = std::to_string(info.st_mode) + (entry.is_regular_file() ? " " + fileDigest(entry.path()) : "");
    }
    return state;
}

// A launcher bundle as the build makes one, carrying the test's public keys.
void makeLauncher(const std::filesystem::path& bundle, const std::string& revision, const std::filesystem::path& keys) {
    test::writeFile(bundle / "Contents/Info.plist", test::launcherInfoPlist(revision));
    test::writeFile(bundle / "Contents/MacOS/TarnwickLauncher", "#!/bin/sh\nexit 0\n", 0755);
    test::writeFile(bundle / settings::windowModule, "the window");
    test::writeFile(bundle / "Contents/Resources/update.pub", test::readFile(keys / "update.pub"));
    test::writeFile(bundle / "Contents/Resources/codesign.pub", test::readFile(keys / "codesign.pub"));
}

// A published folder with live build 6, published together with the launcher players run.
class PublishedFolder : public PublishTool {
protected:
    std::filesystem::path launcher = dir / "launcher/Tarnwick.app";
    std::filesystem::path site = dir / "site";

    std::vector<std::string> launcherReleaseArgs(std::int64_t sequence) const {
        return {"launcher-release", "--key", (dir / "update.pem").string(), "--seal-key",
                (dir / "codesign.pem").string(), "--bundle", launcher.string(), "--out", site.string(),
                "--sequence", std::to_string(sequence), "--version", "launcher"};
    }

    void SetUp() override {
        PublishTool::SetUp();
        makeLauncher(launcher, playersRevision, dir.path());
        ASSERT_EQ(seal().status, 0);
        std::vector<std::string> args = publishArgs(6);
        args.resize(args.size() - 2);  // no --launcher-revision: the launcher is published with the build
        args.insert(args.end(), {"--launcher-bundle", launcher.string(), "--seal-key", (dir / "codesign.pem").string()});
        const ProcessResult live = tool(args);
        ASSERT_EQ(live.status, 0) << live.err;
        ASSERT_NE(live.out.find("Published launcher revision " + playersRevision + " with build 6"), std::string::npos)
            << live.out;
    }

    LegacyRelease launcherRecord() const {
        return LegacyRelease::read(test::readFile(site / "manifest.json"), PublicKey::load(dir / "update.pub"));
    }
};

// Each mistake that would leave players stuck: refused with what to do next, nothing written.
class Mistake;

struct MistakeCase {
    const char* name;
    std::vector<std::string> (*make)(Mistake& t);  // spoils something; the command that meets it
    const char* says;
};

class Mistake : public PublishedFolder, public testing::WithParamInterface<MistakeCase> {
public:
    using PublishedFolder::dir;
    using PublishedFolder::game;
    using PublishedFolder::keygen;
    using PublishedFolder::launcher;
    using PublishedFolder::launcherReleaseArgs;
    using PublishedFolder::publishArgs;
    using PublishedFolder::seal;
};

std::vector<std::string> sealedBuild7(Mistake& t) {
    EXPECT_EQ(t.seal().status, 0);
    return t.publishArgs(7);
}

void flipAByteOfThePack(const std::filesystem::path& game) {
    auto pack = test::readFile(game / "Contents/Resources/pack.bin");
    pack[5'000'000] ^= 1;
    test::writeFile(game / "Contents/Resources/pack.bin", pack);
}

const MistakeCase mistakeCases[] = {
    {"bundle_changed_after_sealing",
     [](Mistake& t) {
         auto args = sealedBuild7(t);
         flipAByteOfThePack(t.game);
         return args;
     },
     "does not verify with the seal key's public half: the bundle changed after it was sealed"},
    {"no_seal",
     [](Mistake& t) {
         std::filesystem::remove_all(t.game / "Contents/_CodeSignature");
         return t.publishArgs(7);
     },
     "has no seal; seal it with\n  tarnwick-publish seal --key SEAL-KEY --bundle "},
    {"sealed_with_another_key",
     [](Mistake& t) {
         t.keygen("other-seal");
         EXPECT_EQ(t.seal("other-seal.pem").status, 0);
         return t.publishArgs(7);
     },
     "or it was sealed with another key"},
    {"another_bundle_identifier",
     [](Mistake& t) {
         test::writeFile(t.game / "Contents/Info.plist", test::infoPlist("com.example.other"));
         return sealedBuild7(t);
     },
     "names CFBundleIdentifier \"com.example.other\", not the game's"},
    {"sequence_not_above_the_live_build",
     [](Mistake& t) {
         EXPECT_EQ(t.seal().status, 0);
         return t.publishArgs(3);
     },
     "--sequence 3 is not above the live build 6 in "},
    {"launcher_revision_other_than_the_live_record",
     [](Mistake& t) {
         EXPECT_EQ(t.seal().status, 0);
         return t.publishArgs(7, std::string(64, 'e'));
     },
     "tarnwick-publish launcher-release --key KEY --seal-key SEAL-KEY --bundle LAUNCHER/Tarnwick.app --out "},
    {"another_update_key",
     [](Mistake& t) {
         t.keygen("other-update");
         auto args = sealedBuild7(t);
         args[2] = (t.dir / "other-update.pem").string();
         return args;
     },
     "is not signed by this update key; players' launchers accept only the key that signed the live build"},
    {"a_public_key_for_the_private_one",
     [](Mistake& t) {
         auto args = sealedBuild7(t);
         args[2] = (t.dir / "update.pub").string();
         return args;
     },
     "update.pub is a public key; pass the private key that keygen wrote"},
    {"a_layout_rule",
     [](Mistake& t) {
         test::writeFile(t.game / "Contents/Resources/bad:name", "x");
         return sealedBuild7(t);
     },
     "Contents/Resources/bad:name: breaks the launcher's layout rule"},
    {"launcher_with_another_update_key",
     [](Mistake& t) {
         test::writeFile(t.launcher / "Contents/Resources/update.pub", test::noiseBytes(32, 5));
         return t.launcherReleaseArgs(7);
     },
     "Contents/Resources/update.pub is not the public half of the key you passed"},
    {"launcher_of_another_identifier",
     [](Mistake& t) {
         test::writeFile(t.launcher / "Contents/Info.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>x.y"
                         "</string><key>CFBundleExecutable</key><string>TarnwickLauncher</string><key>"
                         "TarnwickLauncherRevision</key><string>" + std::string(64, 'd') + "</string></dict></plist>");
         return t.launcherReleaseArgs(7);
     },
     "its Info.plist names CFBundleIdentifier \"x.y\""},
    {"launcher_without_its_window_module",
     [](Mistake& t) {
         std::filesystem::remove(t.launcher / settings::windowModule);
         return t.launcherReleaseArgs(7);
     },
     "it lacks its window module Contents/PlugIns/TarnwickWindow.so"},
    {"launcher_record_below_the_live_build",
     [](Mistake& t) { return t.launcherReleaseArgs(5); },
     "--sequence 5 is below the live build 6"},
    {"launcher_record_for_the_live_build_naming_another_revision",
     [](Mistake& t) {
         makeLauncher(t.launcher, std::string(64, 'f'), t.dir.path());
         return t.launcherReleaseArgs(6);
     },
     "Give the next build's --sequence 7"},
    {"launcher_over_the_entry_limit",
     [](Mistake& t) {
         for (int i = 0; i < 300; ++i) test::writeFile(t.launcher / "Contents/Resources" / std::to_string(i), "x");
         return t.launcherReleaseArgs(7);
     },
     "(the entry limit)"},
};

TEST_P(Mistake, IsRefusedWithWhatToDoNextAndNothingWritten) {
    const auto before = folderState(site);
    const std::vector<std::string> command = GetParam().make(*this);
    const ProcessResult result = tool(command);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
    EXPECT_EQ(folderState(site), before);
}

INSTANTIATE_TEST_SUITE_P(Publishing, Mistake, testing::ValuesIn(mistakeCases), test::RowName());

// Game builds over a folder whose launcher record names their revision: the record follows
// each build, re-signed for it, naming the same archive.
TEST_F(PublishedFolder, TheLauncherRecordFollowsEachBuild) {
    const LegacyRelease first = launcherRecord();
    EXPECT_EQ(first.sequence, 6);
    for (const std::int64_t sequence : {7, 8}) {
        flipAByteOfThePack(game);
        ASSERT_EQ(seal().status, 0);
        const ProcessResult result = tool(publishArgs(sequence));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("Launcher record carried forward to build " + std::to_string(sequence) +
                                  " (revision " + playersRevision + ", the same archive releases/" + first.sha256 +
                                  ".zip, nothing uploaded again)"),
                  std::string::npos)
            << result.out;
        const LegacyRelease carried = launcherRecord();
        EXPECT_EQ(carried.sequence, sequence);
        EXPECT_EQ(carried.sha256, first.sha256);
        EXPECT_EQ(carried.launcherTreeSHA256, first.launcherTreeSHA256);
        EXPECT_EQ(carried.launcherRevision, first.launcherRevision);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(site / "releases"), {}), 1);
}

// A dry run checks everything and shows what players will fetch, writing nothing; the same
// command without it then publishes.
TEST_F(PublishedFolder, ADryRunShowsWhatPlayersFetchAndWritesNothing) {
    flipAByteOfThePack(game);
    ASSERT_EQ(seal().status, 0);
    const auto before = folderState(site);
    std::vector<std::string> args = publishArgs(7);
    args.push_back("--dry-run");
    const ProcessResult dry = tool(args);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err, "");
    EXPECT_NE(dry.out.find("Players on build 6 fetch:\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("update from old"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Launcher record: would be carried forward to build 7"), std::string::npos) << dry.out;
    EXPECT_TRUE(dry.out.ends_with("Nothing was written (--dry-run).\n")) << dry.out;
    EXPECT_EQ(folderState(site), before);

    std::vector<std::string> launcherDry = launcherReleaseArgs(7);
    launcherDry.push_back("--dry-run");
    const auto sealedBefore = folderState(launcher);
    const ProcessResult launcherPreview = tool(launcherDry);
    ASSERT_EQ(launcherPreview.status, 0) << launcherPreview.err;
    EXPECT_NE(launcherPreview.out.find("players fetch an archive of " + std::to_string(std::filesystem::file_size(
                                           site / "releases" / (launcherRecord().sha256 + ".zip"))) + " bytes"),
              std::string::npos)
        << launcherPreview.out << " (the same launcher, sealed the same way, zips to the archive already published)";
    EXPECT_EQ(folderState(site), before);
    EXPECT_EQ(folderState(launcher), sealedBefore);

    args.pop_back();
    const ProcessResult published = tool(args);
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(published.err, "") << "no progress when standard error is not a terminal";
    EXPECT_EQ(PatchManifest::read(test::readFile(site / "manifest-v2.json"), PublicKey::load(dir / "update.pub")).manifest.sequence, 7);
}

// Long work shows how far it got when a person watches it, on the terminal only.
TEST_F(PublishedFolder, ShowsProgressOnATerminal) {
    flipAByteOfThePack(game);
    ASSERT_EQ(seal().status, 0);
    std::string command;
    for (const std::string& arg : publishArgs(7)) command += "'" + arg + "' ";
    const ProcessResult onTerminal =
        test::runProcess("/usr/bin/script", {"-qec", test::publishTool().string() + " " + command, "/dev/null"});
    ASSERT_EQ(onTerminal.status, 0) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find("Tarnwick.app: 6 MB of 6 MB"), std::string::npos) << onTerminal.out;
}

TEST_F(PublishedFolder, RevisionPrintsALaunchersRevision) {
    const ProcessResult result = tool({"revision", "--bundle", launcher.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, playersRevision + "\n");
    const ProcessResult notALauncher = tool({"revision", "--bundle", game.string()});
    EXPECT_EQ(notALauncher.status, 1);
    EXPECT_NE(notALauncher.err.find("names no TarnwickLauncherRevision"), std::string::npos) << notALauncher.err;
}

// keygen claims both names before writing either: an existing file of either half is named,
// and nothing is written or replaced.
TEST_F(PublishTool, KeygenNamesAnExistingKeyFileAndWritesNothing) {
    const auto privateBefore = test::readFile(dir / "update.pem");
    const ProcessResult existingPrivate = tool(
        {"keygen", "--private", (dir / "update.pem").string(), "--public", (dir / "new.pub").string()});
    EXPECT_EQ(existingPrivate.status, 1);
    EXPECT_NE(existingPrivate.err.find(dir.path().string() + "/update.pem already exists; nothing was overwritten"),
              std::string::npos)
        << existingPrivate.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "new.pub"));
    EXPECT_EQ(test::readFile(dir / "update.pem"), privateBefore);

    const auto publicBefore = test::readFile(dir / "update.pub");
    const ProcessResult existingPublic = tool(
        {"keygen", "--private", (dir / "new.pem").string(), "--public", (dir / "update.pub").string()});
    EXPECT_EQ(existingPublic.status, 1);
    EXPECT_NE(existingPublic.err.find("update.pub already exists; nothing was overwritten"), std::string::npos)
        << existingPublic.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "new.pem")) << "no private key left without its public half";
    EXPECT_EQ(test::readFile(dir / "update.pub"), publicBefore);
}

}  // namespace
}  // namespace tarnwick
