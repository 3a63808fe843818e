/*
 * Tests signedPayload, which takes the bytes of a JSON envelope with base64 payload and signature
 * members, a size limit and a public key. It returns the payload bytes once the Ed25519 signature
 * over them checks out. Outcomes are compared as strings through outcomeOf. An envelope over the
 * limit or a missing key gives the unreadable message, and a signature that fails gives the
 * unverified message. Malformed JSON, malformed base64 or a key of the wrong length surface as the
 * library's own errors. The fixture gives each test a temporary directory holding a TestKey's
 * public key file.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/temporary_directory.hpp"
#include "records/envelope.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"

namespace tarnwick {
namespace {

using test::bytesOf;
using test::outcomeOf;

constexpr const char* unreadable = "The signed update record could not be read.";
constexpr const char* unverified = "Tarnwick could not verify the update signature.";

// Converts pairs of hex digits to bytes. An odd trailing digit is dropped, since a pair needs i +
// 1 < size, and an empty string gives no bytes.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Splices its arguments in unescaped, so rows can put malformed base64 or JSON escapes into the
// envelope exactly as written.
std::string envelopeJson(std::string_view payloadBase64, std::string_view signatureBase64) {
    return std::string(R"({"payload":")") + std::string(payloadBase64) + R"(","signature":")" +
           std::string(signatureBase64) + R"("})";
}

class EnvelopeTest : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"envelope-test"};
    // Members initialise in declaration order, so dir exists before key places its public key file
    // under it.
    test::TestKey key{dir / "update.pub"};

    // The payload is discarded; only the outcome text is compared, and limit defaults to
    // releaseEnvelopeLimit.
    std::string open(std::string_view envelope, std::int64_t limit = releaseEnvelopeLimit) {
        return outcomeOf([&] { (void)signedPayload(bytesOf(envelope), limit, key.publicKey()); });
    }
};

// RFC 8032 section 7.1, tests 1 and 2: pure Ed25519 over the payload bytes as decoded.
struct Rfc8032Vector {
    const char* name;
    const char* publicKey;
    const char* message;
    const char* signature;
};

const Rfc8032Vector rfc8032Vectors[] = {
    {"test1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"test2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
};

class Ed25519KnownAnswer : public testing::TestWithParam<Rfc8032Vector> {};

TEST_P(Ed25519KnownAnswer, VerifiesAndRejectsAFlippedBit) {
    const platform::TemporaryDirectory dir("rfc8032");
    const Rfc8032Vector& vector = GetParam();
    test::writeFile(dir / "key.pub", fromHex(vector.publicKey));
    const auto message = fromHex(vector.message);
    auto signature = fromHex(vector.signature);
    const auto open = [&] {
        return signedPayload(bytesOf(envelopeJson(encodeBase64(message), encodeBase64(signature))), 1000,
                             PublicKey::load(dir / "key.pub"));
    };
    EXPECT_EQ(open(), message);
    // Flipping the low bit of one byte keeps the signature 64 bytes long and the envelope well
    // formed, so the failure must come from verification itself.
    signature[5] ^= 0x01;
    EXPECT_EQ(outcomeOf(open), unverified);
}

INSTANTIATE_TEST_SUITE_P(Rfc8032, Ed25519KnownAnswer, testing::ValuesIn(rfc8032Vectors),
                         test::RowName());

TEST_F(EnvelopeTest, ReturnsThePayloadExactlyAsSigned) {
    const std::string payload = " {\"a\": 1}\n";  // not canonical JSON; never re-encoded
    // The payload comes back byte for byte, leading space and trailing newline included.
    EXPECT_EQ(signedPayload(key.envelopeBytes(payload), releaseEnvelopeLimit, key.publicKey()), bytesOf(payload));
}

TEST_F(EnvelopeTest, IgnoresExtraKeys) {
    std::string envelope = key.envelope("{}");
    // Inserting at index 1 puts unknown members just after the opening brace; their trailing comma
    // is followed by the real members, so the JSON stays valid.
    envelope.insert(1, R"("comment":"x","n":5,)");
    EXPECT_EQ(open(envelope), test::ok);
}

TEST_F(EnvelopeTest, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
    std::string envelope = key.envelope("{}");
    // With an envelope of N bytes, the limit is N + 10. After ten spaces the envelope is exactly N
    // + 10 bytes and is accepted; the eleventh space makes it N + 11 and it is refused.
    const auto limit = static_cast<std::int64_t>(envelope.size()) + 10;
    envelope.append(10, ' ');  // trailing whitespace keeps the JSON valid
    EXPECT_EQ(open(envelope, limit), test::ok);
    envelope.push_back(' ');
    EXPECT_EQ(open(envelope, limit), unreadable);
}

TEST_F(EnvelopeTest, WithoutKeyResourceEveryRecordIsUnreadable) {
    const auto withKey = [&](const std::optional<std::filesystem::path>& keyFile, std::string_view envelope) {
        return outcomeOf([&] { (void)signedPayload(bytesOf(envelope), 100000, PublicKey::load(keyFile)); });
    };
    // No key, or an absent key file, makes every envelope unreadable. This holds even for an empty
    // envelope that would otherwise fail in the JSON reader, so a missing key is reported ahead of
    // any parse error.
    EXPECT_EQ(withKey(std::nullopt, key.envelope("{}")), unreadable);
    EXPECT_EQ(withKey(dir / "absent.pub", key.envelope("{}")), unreadable);
    EXPECT_EQ(withKey(dir / "absent.pub", ""), unreadable);
    EXPECT_EQ(withKey(key.publicFile, ""), test::libraryError);  // with a key: the JSON reader's error
}

TEST_F(EnvelopeTest, WrongLengthKeyIsTheCryptoLibrarysError) {
    // 31 and 33 sit either side of the 32-byte Ed25519 public key length, and 0 is an empty file;
    // each must throw CryptoError rather than give one of the messages.
    for (const std::size_t length : {31u, 33u, 0u}) {
        test::writeFile(key.publicFile, std::string(length, 'k'));
        EXPECT_THROW((void)signedPayload(key.envelopeBytes("{}"), 100000, key.publicKey()), CryptoError) << length;
    }
}

TEST_F(EnvelopeTest, AnyChangeToThePayloadFailsVerification) {
    const std::string envelope = key.envelope("{}");
    const std::string signature = envelope.substr(envelope.find("\"signature\""));
    // Keeps the original signature member but replaces the payload with "{}\n", one byte longer
    // than what was signed.
    EXPECT_EQ(open(R"({"payload":")" + encodeBase64(bytesOf("{}\n")) + "\"," + signature), unverified);
}

TEST_F(EnvelopeTest, ShortSignatureFailsVerification) {
    // A 5-byte signature is reported as a verification failure, not as a malformed record.
    EXPECT_EQ(open(envelopeJson(encodeBase64(bytesOf("{}")), encodeBase64(bytesOf("short")))), unverified);
}

TEST_F(EnvelopeTest, OtherKeysSignatureFailsVerification) {
    const test::TestKey other(dir / "other.pub");
    EXPECT_EQ(open(other.envelope("{}")), unverified);
}

struct MalformedCase {
    const char* name;
    std::string envelope;
};

class MalformedEnvelope : public EnvelopeTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedEnvelope, FailsWithTheReadersErrorNotAMessageOfOurs) {
    EXPECT_EQ(open(GetParam().envelope), test::libraryError);
}

// Base64 decoding is strict. Each of these must fail with the reader's error, like the JSON shape
// errors: an escaped line break (the JSON \n escape, decoded before base64), missing padding, the
// URL-safe alphabet, a space, and padding in the middle.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedEnvelope,
    testing::Values(MalformedCase{"not_json", "payload"}, MalformedCase{"array", "[]"},
                    MalformedCase{"missing_signature", R"({"payload":"e30="})"},
                    MalformedCase{"missing_payload", R"({"signature":"e30="})"},
                    MalformedCase{"number_payload", R"({"payload":5,"signature":"e30="})"},
                    MalformedCase{"line_break_in_base64", envelopeJson("e3\\n0=", "e30=")},
                    MalformedCase{"unpadded_base64", envelopeJson("e30", "e30=")},
                    MalformedCase{"url_safe_alphabet", envelopeJson("e3-_", "e30=")},
                    MalformedCase{"space_in_base64", envelopeJson("e3 0=", "e30=")},
                    MalformedCase{"padding_inside", envelopeJson("e=30", "e30=")},
                    MalformedCase{"truncated", R"({"payload":"e30=","signature":"e30=")"}),
    test::RowName());

TEST(Base64, RoundTripsEveryTailLength) {
    // Lengths 0 to 7 cover every remainder modulo 3, so encodings with none, one and two padding
    // characters all round-trip; each length seeds its own noise.
    for (std::size_t length = 0; length < 8; ++length) {
        const auto bytes = test::noiseBytes(length, static_cast<std::uint32_t>(length));
        EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes) << length;
    }
    EXPECT_EQ(encodeBase64(bytesOf("{}")), "e30=");
    // A trailing newline after the padding is refused rather than ignored.
    EXPECT_THROW((void)decodeBase64("e30=\n"), Base64Error);
}

}  // namespace
}  // namespace tarnwick
