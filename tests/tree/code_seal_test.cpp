/*
 * Tests the bundle seal. sealTreeDigest hashes one record per entry of a bundle tree,
 * publish::sealBundle writes a seal, and codeSignatureValid checks the stored seal against a
 * public key and the tree as it now stands. The fixture builds a small bundle with a plain file,
 * an executable, a link and a file whose name only resembles the seal directory. Each tampering
 * row changes the tree after sealing and must turn a valid seal invalid. Known file digests can
 * take the place of hashing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tree/code_seal.hpp"
#include "records/digest.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/json_writer.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {
namespace {

// Joins the fields with NUL bytes and ends with a newline, so {"D", "Contents"} becomes D, NUL,
// Contents, newline; a path cannot hold a NUL, so fields cannot run together.
std::string record(std::initializer_list<std::string_view> fields) {
    std::string out;
    bool first = true;
    for (const std::string_view field : fields) {
        if (!first) out += '\0';
        out += field;
        first = false;
    }
    return out + "\n";
}

class CodeSeal : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"code-seal"};
    test::TestKey key{dir / "codesign.pub"};
    std::filesystem::path root = dir / "Bundle.app";

    void SetUp() override {
        test::writeFile(root / "Contents/Info.plist", "plist", 0644);
        test::writeFile(root / "Contents/MacOS/Game", "game", 0755);
        // Shares a prefix with the seal directory's name but is an ordinary file, so it must still
        // be hashed.
        test::writeFile(root / "Contents/_CodeSignatureX", "not the seal", 0644);
        test::writeFile(root / "a.b", "x", 0600);
        test::writeFile(root / "a/b", "y", 0700);
        std::filesystem::create_symlink("MacOS/Game", root / "Contents/Link");
    }

    // Defaults to hashing every file; passing a list of known files lets their listed digests be
    // used instead.
    bool valid(VerifiedFiles known = hashEveryFile) { return codeSignatureValid(root, known, key.publicKey()); }
};

TEST_F(CodeSeal, TreeDigestFollowsTheRecordFormatInByteOrder) {
    // A file placed where the seal lives is left out of the records below, and so is its
    // directory.
    test::writeFile(root / "Contents/_CodeSignature/CodeSeal", "left out", 0644);
    // Records follow the byte order of the relative paths: uppercase sorts before lowercase and
    // '.' before '/', so a.b precedes a/b and Contents/_CodeSignatureX follows
    // Contents/MacOS/Game. The second field of a file record is 1 for the 0755 and 0700 files and
    // 0 for the 0644 and 0600 ones. The root itself has no record.
    const std::string expected = patchDigest(
        record({"D", "Contents"}) + record({"F", "0", "Contents/Info.plist", patchDigest("plist")}) +
        record({"L", "Contents/Link", "MacOS/Game"}) + record({"D", "Contents/MacOS"}) +
        record({"F", "1", "Contents/MacOS/Game", patchDigest("game")}) +
        record({"F", "0", "Contents/_CodeSignatureX", patchDigest("not the seal")}) + record({"D", "a"}) +
        record({"F", "0", "a.b", patchDigest("x")}) + record({"F", "1", "a/b", patchDigest("y")}));
    EXPECT_EQ(sealTreeDigest(root, hashEveryFile), expected);
}

TEST_F(CodeSeal, EmptyTreeIsTheDigestOfNoBytes) {
    std::filesystem::create_directory(dir / "Empty.app");
    // With no entries there are no records, so the digest covers zero bytes.
    EXPECT_EQ(sealTreeDigest(dir / "Empty.app", hashEveryFile), patchDigest(""));
}

TEST_F(CodeSeal, AcceptsASealOverTheTreeAsItIs) {
    publish::sealBundle(root, key.key);
    EXPECT_TRUE(valid());
    // The listed digest matches a.b's real content. The listed mode 0644 differs from the 0600 on
    // disk, and the seal is still accepted.
    const std::vector<PatchFile> known{{"a.b", 0644, 1, patchDigest("x"), {}}};
    EXPECT_TRUE(valid(known));
}

TEST_F(CodeSeal, KnownDigestsStandInForHashing) {
    publish::sealBundle(root, key.key);
    const std::vector<PatchFile> wrong{{"a.b", 0644, 1, patchDigest("other"), {}}};
    // The file on disk is unchanged, yet the seal fails, which shows the listed digest was used in
    // place of the bytes.
    EXPECT_FALSE(valid(wrong));
}

struct TamperCase {
    const char* name;
    void (*tamper)(const std::filesystem::path& root);
};

class SealTampering : public CodeSeal, public testing::WithParamInterface<TamperCase> {};

TEST_P(SealTampering, IsRefused) {
    publish::sealBundle(root, key.key);
    ASSERT_TRUE(valid());
    GetParam().tamper(root);
    EXPECT_FALSE(valid());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SealTampering,
    testing::Values(
        TamperCase{"changed_content", [](const auto& r) { test::writeFile(r / "a.b", "z", 0600); }},
        TamperCase{"added_file", [](const auto& r) { test::writeFile(r / "Contents/extra", ""); }},
        TamperCase{"added_directory", [](const auto& r) { std::filesystem::create_directory(r / "new"); }},
        TamperCase{"removed_file", [](const auto& r) { std::filesystem::remove(r / "a.b"); }},
        TamperCase{"execute_bit_added", [](const auto& r) { ::chmod((r / "a.b").c_str(), 0700); }},
        TamperCase{"link_retargeted",
                   [](const auto& r) {
                       std::filesystem::remove(r / "Contents/Link");
                       // The link keeps its path but now points at another existing file, so only
                       // its target text differs.
                       std::filesystem::create_symlink("Info.plist", r / "Contents/Link");
                   }},
        TamperCase{"fifo_added", [](const auto& r) { ::mkfifo((r / "pipe").c_str(), 0644); }},
        TamperCase{"seal_removed", [](const auto& r) { std::filesystem::remove(r / sealFile); }},
        TamperCase{"seal_replaced_by_link",
                   [](const auto& r) {
                       std::filesystem::rename(r / sealFile, r / "../moved-seal");
                       // The link leads back to the moved seal, so the seal's bytes are still
                       // reachable, and the seal is still refused.
                       std::filesystem::create_symlink("../../../moved-seal", r / sealFile);
                   }},
        TamperCase{"seal_directory_replaced_by_link",
                   [](const auto& r) {
                       std::filesystem::rename(r / sealDirectory, r / "../moved-signature");
                       // The same holds for the whole seal directory: it is reachable through the
                       // link and is still refused.
                       std::filesystem::create_symlink("../../moved-signature", r / sealDirectory);
                   }},
        TamperCase{"seal_over_16384_bytes",
                   [](const auto& r) {
                       auto seal = test::readFile(r / sealFile);
                       // Grows the seal to 16385 bytes, one past 16384, by padding it with spaces.
                       seal.resize(16'385, ' ');
                       test::writeFile(r / sealFile, seal);
                   }}),
    test::RowName());

TEST_F(CodeSeal, RefusesOtherKeysMissingKeysAndBadPayloads) {
    publish::sealBundle(root, key.key);
    const test::TestKey other(dir / "other.pub");
    // The seal is refused when checked with a different key, with an empty key, and with a key
    // loaded from a missing file.
    EXPECT_FALSE(codeSignatureValid(root, hashEveryFile, other.publicKey()));
    EXPECT_FALSE(codeSignatureValid(root, hashEveryFile, PublicKey{}));
    EXPECT_FALSE(codeSignatureValid(root, hashEveryFile, PublicKey::load(dir / "absent.pub")));

    // Each payload is wrapped with the right key, so only its content is at fault: no treeSHA256
    // at all, a number instead of a string, 64 characters that are not this tree's digest, and an
    // array instead of an object.
    for (const std::string& payload : {std::string("{}"), std::string("{\"treeSHA256\":5}"),
                                      "{\"treeSHA256\":\"" + std::string(64, 'A') + "\"}", std::string("[]")}) {
        test::writeFile(root / sealFile, key.envelope(payload));
        EXPECT_FALSE(valid()) << payload;
    }
}

}  // namespace
}  // namespace tarnwick
