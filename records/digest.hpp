#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// Digest text: 64 lower-case hex digits, two per byte, no prefix or separator.
std::string digestString(const Sha256Digest& digest);
std::string patchDigest(std::span<const std::uint8_t> bytes);
std::string patchDigest(std::string_view bytes);
// True exactly for 64 bytes of 0-9 and a-f.
bool isDigest(std::string_view text) noexcept;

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
