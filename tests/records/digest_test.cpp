/*
 * Checks the SHA-256 helpers against published vectors, and checks the rules for digest text.
 * Sha256 takes input through update calls and gives its result through finish. digestString
 * renders those bytes as hex, and patchDigest hashes a whole string in one call; the first suite
 * requires both routes to give the same text. ManifestDigest holds a manifest's digest text and
 * compares equal to raw bytes only when that text is a valid digest. It also returns its text
 * exactly as given. Each parameterised suite names its rows through test::RowName.
 */
#include <gtest/gtest.h>

#include "tests/support/expect.hpp"

#include <string>

#include "records/digest.hpp"

namespace tarnwick {
namespace {

struct KnownAnswer {
    const char* name;
    std::string message;
    const char* digest;
};

// FIPS 180-4 example vectors.
const KnownAnswer sha256Vectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million_a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class Sha256KnownAnswer : public testing::TestWithParam<KnownAnswer> {};

TEST_P(Sha256KnownAnswer, WholeAndIncrementalAgree) {
    const KnownAnswer& vector = GetParam();
    EXPECT_EQ(patchDigest(vector.message), vector.digest);
    Sha256 incremental;
    // Slices of 997 bytes do not line up with SHA-256's 64-byte blocks, so updates straddle block
    // boundaries. The million-byte message takes 1004 updates, the last of 9 bytes. The empty
    // message takes none, which leaves finish running on a fresh hasher.
    for (std::size_t at = 0; at < vector.message.size(); at += 997)
        incremental.update(std::string_view(vector.message).substr(at, 997));
    EXPECT_EQ(digestString(incremental.finish()), vector.digest);
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256KnownAnswer, testing::ValuesIn(sha256Vectors),
                         test::RowName());

TEST(DigestString, KeepsLeadingZeroDigits) {
    Sha256Digest digest{};
    // 0x0a must render as "0a", not "a": each byte needs two digits for the text to stay 64
    // characters.
    digest[0] = 0x0a;
    digest[31] = 0xf0;
    const std::string text = digestString(digest);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 2), "0a");
    EXPECT_EQ(text.substr(62), "f0");
}

TEST(ManifestDigest, EqualsTheBytesItNames) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const auto bytesOf = [](std::string_view text) {
        return sha256Of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    EXPECT_TRUE(ManifestDigest(abc) == bytesOf("abc"));
    EXPECT_FALSE(ManifestDigest(abc) == bytesOf("abd"));
    // Upper-case hex is refused as a digest, so it must not equal even a default-constructed
    // digest.
    EXPECT_FALSE(ManifestDigest(std::string(64, 'F')) == Sha256Digest{}) << "a malformed digest names no bytes";
    EXPECT_EQ(ManifestDigest(bytesOf("abc")).text(), abc);
}

TEST(Sha256, IsReusableAfterFinish) {
    Sha256 hash;
    hash.update(std::string_view("abc"));
    (void)hash.finish();
    // The second finish, with no update between, must equal the empty string's digest, so finish
    // leaves the hasher ready for a new message.
    EXPECT_EQ(digestString(hash.finish()), patchDigest(""));
}

struct DigestCase {
    const char* name;
    std::string text;
    bool expected;
};

class IsDigest : public testing::TestWithParam<DigestCase> {};

TEST_P(IsDigest, AcceptsOnlyLowerCaseHexOfLength64) { EXPECT_EQ(isDigest(GetParam().text), GetParam().expected); }

// A manifest's digest is held as bytes only when it is one, and reads back as it was written.
TEST_P(IsDigest, AManifestDigestKeepsItsTextAsItCame) {
    // text() returns the string as given, even when isDigest() is false.
    const ManifestDigest digest(GetParam().text);
    EXPECT_EQ(digest.isDigest(), GetParam().expected);
    EXPECT_EQ(digest.text(), GetParam().text);
}

// Every refused row except the length and empty rows is exactly 64 bytes long, so only the
// character check can refuse it; the non_ascii row reaches 64 through a two-byte UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsDigest,
    testing::Values(DigestCase{"lower_hex", std::string(32, 'a') + std::string(32, '9'), true},
                    DigestCase{"upper_hex", std::string(64, 'A'), false},
                    DigestCase{"length_63", std::string(63, 'a'), false},
                    DigestCase{"length_65", std::string(65, 'a'), false},
                    DigestCase{"contains_g", std::string(63, 'a') + "g", false},
                    DigestCase{"hex_prefix", "0x" + std::string(62, 'a'), false},
                    DigestCase{"surrounding_space", " " + std::string(63, 'a'), false},
                    DigestCase{"non_ascii", std::string(62, 'a') + "\xc3\xa9", false},
                    DigestCase{"empty", "", false}),
    test::RowName());

}  // namespace
}  // namespace tarnwick
