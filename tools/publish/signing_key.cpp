#include "tools/publish/signing_key.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "platform/files.hpp"
#include "records/envelope.hpp"
#include "tools/publish/json_writer.hpp"

namespace tarnwick::publish {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void SigningKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SigningKey SigningKey::generate() {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) throwCryptoError();
    return SigningKey(key);
}

SigningKey SigningKey::load(const std::filesystem::path& privateKeyFile) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(privateKeyFile.c_str(), "rb"));
    if (!file) platform::throwErrno();
    EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) throwCryptoError();
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        throw std::runtime_error(privateKeyFile.string() + " is not an Ed25519 private key");
    }
    return SigningKey(key);
}

void SigningKey::save(const std::filesystem::path& privateKeyFile, const std::filesystem::path& publicKeyFile) const {
    platform::UniqueFd fd(::open(privateKeyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) platform::throwErrno();
    const std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd.get(), "wb"));
    if (!file) platform::throwErrno();
    fd.release();
    if (PEM_write_PrivateKey(file.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) throwCryptoError();
    if (std::fflush(file.get()) != 0) platform::throwErrno();
    const auto raw = publicKey();
    platform::atomicWrite(publicKeyFile, raw, 0644);
}

std::array<std::uint8_t, 32> SigningKey::publicKey() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1 || length != raw.size()) throwCryptoError();
    return raw;
}

std::vector<std::uint8_t> SigningKey::sign(std::span<const std::uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        throwCryptoError();
    signature.resize(length);
    return signature;
}

std::string SigningKey::envelope(std::span<const std::uint8_t> payload) const {
    JsonWriter json;
    json.beginObject().field("payload", encodeBase64(payload)).field("signature", encodeBase64(sign(payload))).endObject();
    return json.text() + "\n";
}

}  // namespace tarnwick::publish
