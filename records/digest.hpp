#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 (OpenSSL EVP). Move-only; the context is freed on every way out.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // Finishes this hash; the object may then be reused for a new one.
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

Sha256Digest sha256Of(std::span<const std::uint8_t> bytes);

// Digest text: 64 lower-case hex digits, two per byte, no prefix or separator.
std::string digestString(const Sha256Digest& digest);
std::string patchDigest(std::span<const std::uint8_t> bytes);
std::string patchDigest(std::string_view bytes);
// True exactly for 64 bytes of 0-9 and a-f.
bool isDigest(std::string_view text) noexcept;

// A SHA-256 as a manifest names it: the 32 bytes when the text is a digest, the text itself
// otherwise, so a malformed one is still refused by the layout rules and written back as it
// came. A manifest holds tens of thousands of these; as bytes each costs no allocation.
class ManifestDigest {
public:
    ManifestDigest() = default;  // the empty text: malformed
    ManifestDigest(std::string_view text);
    ManifestDigest(const std::string& text) : ManifestDigest(std::string_view(text)) {}
    ManifestDigest(const char* text) : ManifestDigest(std::string_view(text)) {}
    explicit ManifestDigest(const Sha256Digest& bytes) noexcept : value_(bytes) {}

    [[nodiscard]] bool isDigest() const noexcept { return std::holds_alternative<Sha256Digest>(value_); }
    // All zero for a malformed digest, which no validated manifest holds.
    [[nodiscard]] const Sha256Digest& bytes() const noexcept;
    // The digest text (64 lower-case hex digits), or the malformed text as it came.
    [[nodiscard]] std::string text() const;

    friend bool operator==(const ManifestDigest&, const ManifestDigest&) = default;
    friend bool operator==(const ManifestDigest& named, const Sha256Digest& computed) noexcept {
        return named.isDigest() && named.bytes() == computed;
    }

private:
    std::variant<std::string, Sha256Digest> value_;
};

// Refers to the bytes of a digest held elsewhere (a manifest that outlives the map keyed by
// it), so maps over tens of thousands of chunks copy no digest. Never from a temporary.
class DigestView {
public:
    DigestView(const ManifestDigest& digest) noexcept : bytes_(&digest.bytes()) {}
    DigestView(ManifestDigest&&) = delete;
    explicit DigestView(const Sha256Digest& bytes) noexcept : bytes_(&bytes) {}
    explicit DigestView(Sha256Digest&&) = delete;

    [[nodiscard]] const Sha256Digest& bytes() const noexcept { return *bytes_; }
    friend bool operator==(DigestView a, DigestView b) noexcept { return *a.bytes_ == *b.bytes_; }

private:
    const Sha256Digest* bytes_;
};

// A SHA-256 fed on a thread of its own, so one pass over a buffer can feed two hashes at
// once (a chunk's and its whole file's). update() hands over a span that must stay valid
// and unchanged until wait() returns; finish() waits first.
class Sha256Worker {
public:
    Sha256Worker();
    Sha256Worker(const Sha256Worker&) = delete;
    Sha256Worker& operator=(const Sha256Worker&) = delete;
    ~Sha256Worker();

    // `afterwards`, when given, runs on the worker's thread once the bytes are hashed (for
    // example to read the next piece of a file while this thread does other work).
    void update(std::span<const std::uint8_t> bytes, std::function<void()> afterwards = {});
    // Blocks until the last update (and its follow-up) is done; rethrows their failure.
    void wait();
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick

// Digests are uniformly distributed, so their first eight bytes are hash enough.
template <>
struct std::hash<tarnwick::DigestView> {
    std::size_t operator()(tarnwick::DigestView digest) const noexcept {
        std::size_t word = 0;
        std::memcpy(&word, digest.bytes().data(), sizeof word);
        return word;
    }
};
