#include "records/envelope.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <array>
#include <memory>
#include <system_error>

#include "platform/bundle.hpp"
#include "platform/files.hpp"
#include "records/patch_error.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t ed25519KeyBytes = 32;
// A key file is read up to this many bytes: enough to tell a wrong length from the right one.
constexpr std::size_t keyFileReadCap = 4096;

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

struct Envelope {
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> signature;
};

Envelope parseEnvelope(std::span<const std::uint8_t> data) {
    simdjson::dom::parser parser;
    const simdjson::dom::object object = parser.parse(data.data(), data.size()).get_object();
    const std::string_view payload = object["payload"].get_string();
    const std::string_view signature = object["signature"].get_string();
    return {decodeBase64(payload), decodeBase64(signature)};
}

std::vector<std::uint8_t> readKeyFile(const std::filesystem::path& keyFile) {
    const platform::UniqueFd fd = platform::openForReading(keyFile);
    return platform::readUpTo(fd.get(), keyFileReadCap);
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
    if (text.size() % 4 != 0) throw Base64Error();
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    const std::size_t dataChars = text.size() - padding;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        const std::int8_t value = base64Values[static_cast<unsigned char>(text[i])];
        if (value < 0) throw Base64Error();
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    return bytes;
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<std::filesystem::path> updateKeyResource() { return platform::launcherResource("update.pub"); }

std::vector<std::uint8_t> signedPayload(std::span<const std::uint8_t> data, std::int64_t limit,
                                        const std::optional<std::filesystem::path>& keyFile) {
    if (static_cast<std::int64_t>(data.size()) > limit) throw PatchError("The signed update record could not be read.");
    std::error_code missing;
    if (!keyFile || !std::filesystem::exists(*keyFile, missing))
        throw PatchError("The signed update record could not be read.");
    const Envelope envelope = parseEnvelope(data);
    const auto key = ed25519PublicKey(readKeyFile(*keyFile));
    if (!signatureVerifies(key.get(), envelope.signature, envelope.payload))
        throw PatchError("Tarnwick could not verify the update signature.");
    return envelope.payload;
}

}  // namespace tarnwick
