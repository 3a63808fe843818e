#include "records/envelope.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <system_error>

#include "platform/bundle.hpp"
#include "platform/files.hpp"
#include "records/internal/envelope_detail.hpp"
#include "records/json_reader.hpp"
#include "records/patch_error.hpp"
#include "records/internal/side_by_side.hpp"
#include "wire/update_host.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t ed25519KeyBytes = 32;
// A key file is read up to this many bytes: enough to tell a wrong length from the right one.

constexpr std::array<std::int8_t, 256> base64Values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}();

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> ed25519PublicKey(std::span<const std::uint8_t> raw) {
    if (raw.size() != ed25519KeyBytes) {
        ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
        throwCryptoError();
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) throwCryptoError();
    return key;
}

bool signatureVerifies(EVP_PKEY* key, std::span<const std::uint8_t> signature,
                       std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) throwCryptoError();
    const int verdict = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
    ERR_clear_error();  // a refused signature leaves reasons on the queue; they are not ours to report
    return verdict == 1;
}

// One table per position in a quad, each holding the character's six bits already shifted
// into place, and an invalid character as a bit above the 24 data bits: a quad then takes
// four loads, three ORs and one test.
constexpr std::uint32_t invalidBase64 = 1u << 24;
// Below this a second thread costs more than decoding on one.
constexpr std::size_t parallelDecodeThreshold = 4u << 20;
using QuadTable = std::array<std::uint32_t, 256>;
constexpr std::array<QuadTable, 4> base64Quad = [] {
    std::array<QuadTable, 4> tables{};
    for (int position = 0; position < 4; ++position) {
        for (std::size_t c = 0; c < 256; ++c) {
            const std::int8_t value = base64Values[c];
            tables[position][c] = value < 0 ? invalidBase64
                                            : static_cast<std::uint32_t>(value) << (18 - 6 * position);
        }
    }
    return tables;
}();

std::uint32_t quadBits(const unsigned char* in) noexcept {
    return base64Quad[0][in[0]] | base64Quad[1][in[1]] | base64Quad[2][in[2]] | base64Quad[3][in[3]];
}

// Decodes strict Base64 into `out`, which must hold text.size() / 4 * 3 bytes; returns the
// number of bytes written.
std::size_t decodeBase64Into(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) throw Base64Error();
    if (text.empty()) return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t quads = text.size() / 4;
    std::uint32_t invalid = 0;
    for (std::size_t q = 0; q + 1 < quads; ++q, in += 4, out += 3) {
        const std::uint32_t bits = quadBits(in);
        invalid |= bits;
        out[0] = static_cast<std::uint8_t>(bits >> 16);
        out[1] = static_cast<std::uint8_t>(bits >> 8);
        out[2] = static_cast<std::uint8_t>(bits);
    }
    // The last quad may end in "=" or "==", which stand for zero bits here.
    const std::size_t padding = in[3] != '=' ? 0 : (in[2] == '=' ? 2 : 1);
    const unsigned char last[4] = {in[0], in[1], padding == 2 ? static_cast<unsigned char>('A') : in[2],
                                   padding >= 1 ? static_cast<unsigned char>('A') : in[3]};
    const std::uint32_t bits = quadBits(last);
    if ((invalid | bits) & invalidBase64) throw Base64Error();
    out[0] = static_cast<std::uint8_t>(bits >> 16);
    out[1] = static_cast<std::uint8_t>(bits >> 8);
    out[2] = static_cast<std::uint8_t>(bits);
    return (quads - 1) * 3 + 3 - padding;
}

// Large payloads are decoded in two halves on two cores. Only the second half may end in
// padding; "=" that ends the first half would sit in the middle of the whole text.
std::size_t decodeBase64Halves(std::string_view text, std::uint8_t* out) {
    if (text.size() < parallelDecodeThreshold || text.size() % 4 != 0) return decodeBase64Into(text, out);
    const std::size_t firstChars = text.size() / 8 * 4;
    std::size_t firstBytes = 0;
    std::size_t secondBytes = 0;
    detail::sideBySide([&] { firstBytes = decodeBase64Into(text.substr(0, firstChars), out); },
                       [&] { secondBytes = decodeBase64Into(text.substr(firstChars), out + firstChars / 4 * 3); });
    if (firstBytes != firstChars / 4 * 3) throw Base64Error();
    return firstBytes + secondBytes;
}


// The envelope's "payload" and "signature" strings (the first of each name); any other
// member is checked as JSON and passed over.
std::pair<std::string_view, std::string_view> envelopeStrings(std::span<const std::uint8_t> data,
                                                              std::string& payloadScratch,
                                                              std::string& signatureScratch) {
    json::Reader reader(data);
    reader.beginObject();
    std::optional<std::string_view> payload;
    std::optional<std::string_view> signature;
    std::string keyScratch;
    std::string_view key;
    while (reader.nextKey(keyScratch, key)) {
        if (key == "payload" && !payload) {
            payload = reader.string(payloadScratch);
        } else if (key == "signature" && !signature) {
            signature = reader.string(signatureScratch);
        } else {
            reader.skipValue();
        }
    }
    reader.end();
    if (!payload || !signature) json::Reader::missingKey();
    return {*payload, *signature};
}


}  // namespace

void throwCryptoError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::array<char, 256> text{};
    if (code == 0) throw CryptoError("the crypto library reported an unknown failure");
    ERR_error_string_n(code, text.data(), text.size());
    throw CryptoError(text.data());
}

std::vector<std::uint8_t> decodeBase64(std::string_view text) {
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    bytes.resize(decodeBase64Into(text, bytes.data()));
    return bytes;
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<std::filesystem::path> updateKeyResource() { return platform::launcherResource(wire::updateKeyName); }

namespace detail {

namespace {

void checkEnvelopeLimit(std::span<const std::uint8_t> data, std::int64_t limit, const PublicKey& key) {
    if (static_cast<std::int64_t>(data.size()) > limit) throw PatchError("The signed update record could not be read.");
    if (!key.named()) throw PatchError("The signed update record could not be read.");
}

// The payload into a buffer of its own (two halves on two cores when large), and the
// signature.
void decodeSeparately(OpenedEnvelope& opened, std::string_view payload, std::string_view signature) {
    // Padding makes the payload up to two bytes shorter than the buffer; the buffer keeps its
    // size so nothing is copied.
    opened.buffer.reset(new std::uint8_t[payload.size() / 4 * 3]);
    opened.payloadSize = decodeBase64Halves(payload, opened.buffer.get());
    opened.signature = decodeBase64(signature);
}

void takeKey(OpenedEnvelope& opened, const PublicKey& key) {
    opened.key = key.bytes();
    (void)ed25519PublicKey(opened.key);  // a wrong-length key fails here, before verification
}

}  // namespace

OpenedEnvelope openEnvelope(std::span<const std::uint8_t> data, std::int64_t limit, const PublicKey& key) {
    checkEnvelopeLimit(data, limit, key);
    OpenedEnvelope opened;
    {
        // Only the two strings are taken from the envelope, as views into it where they hold
        // no escapes; nothing else of it is kept while it is read.
        std::string payloadScratch;
        std::string signatureScratch;
        const auto [payload, signature] = envelopeStrings(data, payloadScratch, signatureScratch);
        decodeSeparately(opened, payload, signature);
    }
    takeKey(opened, key);
    return opened;
}

OpenedEnvelope openEnvelope(std::vector<std::uint8_t>&& data, std::int64_t limit, const PublicKey& key) {
    checkEnvelopeLimit(data, limit, key);
    OpenedEnvelope opened;
    std::string payloadScratch;
    std::string signatureScratch;
    const auto [payload, signature] = envelopeStrings(data, payloadScratch, signatureScratch);
    const auto* first = reinterpret_cast<const char*>(data.data());
    const bool viewsEnvelope = payload.data() >= first && payload.data() + payload.size() <= first + data.size();
    if (viewsEnvelope) {
        // The signature first: the payload's bytes are written from the envelope's start, over
        // whatever text came before the payload. Each quad of four characters becomes three
        // bytes at or before its own place, so no character is overwritten before it is read
        // (on one thread: two halves at once would overlap).
        opened.signature = decodeBase64(signature);
        opened.payloadSize = decodeBase64Into(payload, data.data());
        opened.envelope = std::move(data);
    } else {  // the payload held escapes and was copied out
        decodeSeparately(opened, payload, signature);
    }
    takeKey(opened, key);
    return opened;
}

void OpenedEnvelope::verify() const {
    const auto publicKey = ed25519PublicKey(key);
    if (!signatureVerifies(publicKey.get(), signature, payloadBytes()))
        throw PatchError("Tarnwick could not verify the update signature.");
}

}  // namespace detail

std::vector<std::uint8_t> signedPayload(std::span<const std::uint8_t> data, std::int64_t limit, const PublicKey& key) {
    const detail::OpenedEnvelope opened = detail::openEnvelope(data, limit, key);
    opened.verify();
    const auto payload = opened.payloadBytes();
    return {payload.begin(), payload.end()};
}

}  // namespace tarnwick
