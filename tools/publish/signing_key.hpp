#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace tarnwick::publish {

// An Ed25519 private key held by the publisher. The private half is only ever written to
// a new owner-only file; it is never printed.
class SigningKey {
public:
    static SigningKey generate();
    static SigningKey load(const std::filesystem::path& privateKeyFile);

    // Writes the private key (PKCS#8 PEM, mode 0600, refusing to replace a file) and the
    // public key as the 32 raw bytes the launcher reads.
    void save(const std::filesystem::path& privateKeyFile, const std::filesystem::path& publicKeyFile) const;

    [[nodiscard]] std::array<std::uint8_t, 32> publicKey() const;
    [[nodiscard]] std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;
    // {"payload": Base64(payload), "signature": Base64(signature)}
    [[nodiscard]] std::string envelope(std::span<const std::uint8_t> payload) const;

private:
    struct Free {
        void operator()(EVP_PKEY* key) const;
    };
    explicit SigningKey(EVP_PKEY* key) : key_(key) {}
    std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace tarnwick::publish
