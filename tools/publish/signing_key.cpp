#include "tools/publish/signing_key.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/secret_buffer.hpp"
#include "platform/unique_fd.hpp"
#include "records/envelope.hpp"
#include "tools/publish/json_writer.hpp"
#include "tools/publish/tool_files.hpp"

namespace tarnwick::publish {

namespace {

// A PKCS#8 PEM Ed25519 key is 119 bytes; anything near this size is no key of ours.
constexpr std::size_t largestKeyFile = 16'384;
constexpr std::size_t rawPublicKeyBytes = 32;
constexpr std::string_view pemPublicKey = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view pemPrivateKey = "PRIVATE KEY-----";
constexpr std::string_view publicInPrivatePlace = "is a public key; pass the private key that keygen wrote";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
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
    platform::SecretBuffer pem(largestKeyFile);
    readSecretInput(openInput(privateKeyFile), pem, privateKeyFile);
    const std::unique_ptr<BIO, BioFree> source(BIO_new_mem_buf(pem.c_str(), static_cast<int>(pem.size())));
    if (!source) throwCryptoError();
    // keygen's public half (raw) or a PEM public key: the commonest slip, named as it is.
    if (pem.size() == rawPublicKeyBytes || pem.view().starts_with(pemPublicKey))
        throw refusalNaming(privateKeyFile, publicInPrivatePlace);
    std::unique_ptr<EVP_PKEY, Free> key(PEM_read_bio_PrivateKey(source.get(), nullptr, nullptr, nullptr));
    if (!key) {
        ERR_clear_error();  // the file is named instead of OpenSSL's decoder
        throw refusalNaming(privateKeyFile, "holds no PEM private key");
    }
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw refusalNaming(privateKeyFile, "is not an Ed25519 private key");
    return SigningKey(key.release());
}

namespace {

// A key file created new (O_EXCL, never through a link); an existing one is named and left as it is.
platform::UniqueFd createKeyFile(const std::filesystem::path& path, mode_t mode) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno == EEXIST)
        throw refusalNaming(path, "already exists; nothing was overwritten (keygen never replaces a key file: "
                                  "choose new names, or move the old files away if you really mean to replace them)");
    if (!fd) throw refusalNaming(path, "could not be created");
    return fd;
}

// Removes the files this run created when it cannot finish, so a failed keygen leaves no half pair.
class NewFiles {
public:
    void add(const std::filesystem::path& path) { paths_.push_back(path); }
    void keep() { paths_.clear(); }
    NewFiles() = default;
    NewFiles(const NewFiles&) = delete;
    NewFiles& operator=(const NewFiles&) = delete;
    ~NewFiles() {
        for (const auto& path : paths_) ::unlink(path.c_str());
    }

private:
    std::vector<std::filesystem::path> paths_;
};

}  // namespace

void SigningKey::save(const std::filesystem::path& privateKeyFile, const std::filesystem::path& publicKeyFile) const {
    // Both names are claimed before a byte is written: an existing public file never costs a
    // new private key its pair, and an existing private key is never replaced.
    NewFiles created;
    platform::UniqueFd privateFd = createKeyFile(privateKeyFile, 0600);
    created.add(privateKeyFile);
    platform::UniqueFd publicFd = createKeyFile(publicKeyFile, 0644);
    created.add(publicKeyFile);

    const std::unique_ptr<std::FILE, FileCloser> file(::fdopen(privateFd.get(), "wb"));
    if (!file) throw refusalNaming(privateKeyFile, "could not be written");
    privateFd.release();
    if (PEM_write_PrivateKey(file.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) throwCryptoError();
    if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0)
        throw refusalNaming(privateKeyFile, "could not be written");
    const auto raw = publicKey();
    if (::write(publicFd.get(), raw.data(), raw.size()) != static_cast<ssize_t>(raw.size()) ||
        ::fsync(publicFd.get()) != 0)
        throw refusalNaming(publicKeyFile, "could not be written");
    created.keep();
}

PublicKey SigningKey::verifyingKey() const { return PublicKey::of(publicKey()); }

std::array<std::uint8_t, 32> loadPublicKey(const std::filesystem::path& publicKeyFile) {
    const std::vector<std::uint8_t> bytes = readInput(openInput(publicKeyFile), largestKeyFile, publicKeyFile);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find(pemPrivateKey) != std::string_view::npos)
        throw refusalNaming(publicKeyFile, "is a private key; pass the public key (32 bytes) that keygen wrote beside it");
    if (bytes.size() != rawPublicKeyBytes)
        throw refusalNaming(publicKeyFile, "is not a public key that keygen wrote (32 raw bytes)");
    std::array<std::uint8_t, 32> raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    return raw;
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
