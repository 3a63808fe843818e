/*
 * Tests LegacyRelease::read, which takes a signed envelope and a public key and returns the
 * decoded release fields. record() builds a JSON payload with default field values, and the
 * fixture signs it with a test key. outcomeOf turns each read into one comparable string. The
 * cases separate three kinds of failure: the record's own checks, which raise "Invalid legacy
 * release record."; the JSON reader's errors, which come out as "library error"; and the size
 * limit on the envelope.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/digest.hpp"
#include "records/release.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"

namespace tarnwick {
namespace {

using test::outcomeOf;

constexpr const char* invalidRecord = "Invalid legacy release record.";

// The extra text goes straight after the opening brace, so it must end with a comma when it is not
// empty. For example, record("") gives
// {"sequence":3,"version":"2.1","bytes":1000,"sha256":"<digest of archive>"}.
std::string record(std::string_view extra, std::string_view sequence = "3", std::string_view bytes = "1000",
                   std::string_view sha = "") {
    // An empty sha means "use the default", so no row can test an empty digest through this
    // helper.
    const std::string digest = sha.empty() ? patchDigest("archive") : std::string(sha);
    return "{" + std::string(extra) + "\"sequence\":" + std::string(sequence) + ",\"version\":\"2.1\",\"bytes\":" +
           std::string(bytes) + ",\"sha256\":\"" + digest + "\"}";
}

class ReleaseRecord : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"release-test"};
    // The key is declared after dir, so dir is constructed first and the key file can be placed
    // inside it.
    test::TestKey key{dir / "update.pub"};

    // Discards the decoded record and keeps only the outcome text.
    std::string read(std::string_view payload) {
        return outcomeOf([&] { (void)LegacyRelease::read(key.envelopeBytes(payload), key.publicKey()); });
    }
};

TEST_F(ReleaseRecord, DecodesFieldsAndOptionalLauncherFields) {
    const std::string tree(64, 'b');
    const LegacyRelease withLauncher = LegacyRelease::read(
        key.envelopeBytes(record("\"launcherRevision\":\"r1\",\"launcherTreeSHA256\":\"" + tree + "\",")),
        key.publicKey());
    EXPECT_EQ(withLauncher.launcherRevision, "r1");
    EXPECT_EQ(withLauncher.launcherTreeSHA256, tree);
    EXPECT_EQ(withLauncher.sequence, 3);
    EXPECT_EQ(withLauncher.version, "2.1");
    EXPECT_EQ(withLauncher.bytes, 1000);
    EXPECT_EQ(withLauncher.sha256, patchDigest("archive"));

    // A launcher field that is absent and one given as JSON null both decode to an empty optional.
    const LegacyRelease plain = LegacyRelease::read(key.envelopeBytes(record("")), key.publicKey());
    EXPECT_FALSE(plain.launcherRevision);
    const LegacyRelease nulls = LegacyRelease::read(
        key.envelopeBytes(record("\"launcherRevision\":null,\"launcherTreeSHA256\":null,")), key.publicKey());
    EXPECT_FALSE(nulls.launcherRevision);
    EXPECT_FALSE(nulls.launcherTreeSHA256);
}

struct FieldCase {
    const char* name;
    std::string sequence;
    std::string bytes;
    std::string sha;
    const char* expected;
};

class ReleaseFields : public ReleaseRecord, public testing::WithParamInterface<FieldCase> {};

TEST_P(ReleaseFields, AreCheckedAfterDecoding) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(read(record("", c.sequence, c.bytes, c.sha)), c.expected);
}

// From these rows: bytes is accepted from 1 up to 7999999999 and refused at 0, below 0 and at
// 8000000000. A sequence must be at least 1. The sha must be exactly 64 characters, and upper-case
// letters are refused. A quoted number fails in the JSON reader, before the record's checks run.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseFields,
    testing::Values(FieldCase{"bytes_1", "3", "1", "", test::ok},
                    FieldCase{"bytes_7999999999", "3", "7999999999", "", test::ok},
                    FieldCase{"bytes_0", "3", "0", "", invalidRecord},
                    FieldCase{"bytes_negative", "3", "-1", "", invalidRecord},
                    FieldCase{"bytes_8000000000", "3", "8000000000", "", invalidRecord},
                    FieldCase{"sequence_1", "1", "5", "", test::ok},
                    FieldCase{"sequence_0", "0", "5", "", invalidRecord},
                    FieldCase{"sequence_negative", "-2", "5", "", invalidRecord},
                    FieldCase{"sha_upper_case", "3", "5", std::string(64, 'A'), invalidRecord},
                    FieldCase{"sha_63_digits", "3", "5", std::string(63, 'a'), invalidRecord},
                    FieldCase{"sha_65_digits", "3", "5", std::string(65, 'a'), invalidRecord},
                    FieldCase{"bytes_not_integer", "3", "\"5\"", "", test::libraryError}),
    test::RowName());

// A missing required field and a launcherRevision of the wrong type both fail in the reader, so
// they show up as "library error".
TEST_F(ReleaseRecord, MissingVersionIsTheReadersErrorNotOurs) {
    EXPECT_EQ(read("{\"sequence\":1,\"bytes\":5,\"sha256\":\"" + patchDigest("x") + "\"}"), test::libraryError);
    EXPECT_EQ(read(record("\"launcherRevision\":5,")), test::libraryError);
}

// The envelope is padded with trailing spaces to exactly releaseEnvelopeLimit bytes and still
// reads as ok. One more space gives the read error, so a size equal to the limit is allowed.
TEST_F(ReleaseRecord, EnvelopeOf16384BytesIsReadAndOneMoreIsNot) {
    std::string envelope = key.envelope(record(""));
    envelope.append(static_cast<std::size_t>(releaseEnvelopeLimit) - envelope.size(), ' ');
    EXPECT_EQ(outcomeOf([&] { (void)LegacyRelease::read(test::bytesOf(envelope), key.publicKey()); }), test::ok);
    envelope.push_back(' ');
    EXPECT_EQ(outcomeOf([&] { (void)LegacyRelease::read(test::bytesOf(envelope), key.publicKey()); }),
              "The signed update record could not be read.");
}

}  // namespace
}  // namespace tarnwick
