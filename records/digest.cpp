/*
 * Computes SHA-256 through OpenSSL EVP and converts digests to and from 64-digit lower-case hex
 * text. Sha256 starts its context lazily on the first update or finish and resets it after each
 * finish, so one object hashes several inputs in turn. ManifestDigest keeps parsed bytes when
 * isDigest accepts the text, and the text otherwise. Sha256Worker feeds a Sha256 on its own
 * thread, one job at a time, coordinated by a mutex and condition variable.
 */
#include "records/digest.hpp"

#include <openssl/evp.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tarnwick {

namespace {

// Fetched once: implicit fetching on every init costs more than hashing a small chunk.
const EVP_MD* sha256Algorithm() {
    // Falls back to the built-in EVP_sha256 when explicit fetching returns null.
    static const EVP_MD* const algorithm = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return md != nullptr ? md : EVP_sha256();
    }();
    return algorithm;
}

[[noreturn]] void hashFailure() { throw std::runtime_error("SHA-256 is unavailable in the crypto library"); }

}  // namespace

// started tells whether ctx is initialised for the current hash; start() initialises it at most
// once per hash, so successive updates accumulate.
struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool started = false;
    ~Context() { EVP_MD_CTX_free(ctx); }
    void start() {
        if (!started && EVP_DigestInit_ex2(ctx, sha256Algorithm(), nullptr) != 1) hashFailure();
        started = true;
    }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (context_->ctx == nullptr) throw std::bad_alloc();
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    context_->start();
    // An empty span skips EVP but still starts the context.
    if (!bytes.empty() && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) hashFailure();
}

void Sha256::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256::finish() {
    // Starting here too makes a finish with no update give the digest of empty input.
    context_->start();
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) hashFailure();
    // The next update or finish then reinitialises the context for a new hash.
    context_->started = false;
    return digest;
}

std::string digestString(const Sha256Digest& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    // Each byte gives its high nibble then its low one: 0x3c becomes "3c", so 32 bytes fill 64
    // characters.
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    return text;
}

Sha256Digest sha256Of(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string patchDigest(std::span<const std::uint8_t> bytes) { return digestString(sha256Of(bytes)); }

std::string patchDigest(std::string_view bytes) {
    return patchDigest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

constexpr std::array<bool, 256> digestCharacters = [] {
    std::array<bool, 256> allowed{};
    for (char c = '0'; c <= '9'; ++c) allowed[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'f'; ++c) allowed[static_cast<unsigned char>(c)] = true;
    return allowed;
}();

}  // namespace

bool isDigest(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    bool allowed = true;
    // Any character outside 0-9 and a-f, upper-case hex included, clears the result.
    for (const char c : text) allowed &= digestCharacters[static_cast<unsigned char>(c)];
    return allowed;
}

namespace {

constexpr int hexValue(char c) noexcept { return c <= '9' ? c - '0' : c - 'a' + 10; }

const Sha256Digest noDigest{};

}  // namespace

ManifestDigest::ManifestDigest(std::string_view text) {
    if (!tarnwick::isDigest(text)) {
        value_ = std::string(text);
        return;
    }
    // Each character pair gives one byte, high digit first: "3c" is 3 << 4 | 12 = 0x3C.
    Sha256Digest& bytes = value_.emplace<Sha256Digest>();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
}

const Sha256Digest& ManifestDigest::bytes() const noexcept {
    const Sha256Digest* bytes = std::get_if<Sha256Digest>(&value_);
    // The text case returns the static noDigest, whose address DigestView can keep.
    return bytes != nullptr ? *bytes : noDigest;
}

std::string ManifestDigest::text() const {
    if (const Sha256Digest* bytes = std::get_if<Sha256Digest>(&value_)) return digestString(*bytes);
    return std::get<std::string>(value_);
}

// busy is set from update() until run() completes that job; failure holds the first exception
// until wait() rethrows it.
struct Sha256Worker::State {
    Sha256 hash;
    std::mutex mutex;
    std::condition_variable changed;
    std::span<const std::uint8_t> pending;
    std::function<void()> followUp;
    bool busy = false;
    bool stopping = false;
    std::exception_ptr failure;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return busy || stopping; });
            // Stopping is honoured only with no job pending, so a job handed over is still hashed.
            if (!busy) return;
            const auto bytes = pending;
            const std::function<void()> next = std::move(followUp);
            // Hashing and the follow-up run unlocked so other threads can take the mutex
            // meanwhile.
            lock.unlock();
            std::exception_ptr error;
            try {
                hash.update(bytes);
                if (next) next();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (error && !failure) failure = error;
            busy = false;
            changed.notify_all();
        }
    }
};

Sha256Worker::Sha256Worker() : state_(std::make_unique<State>()) {
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

Sha256Worker::~Sha256Worker() {
    {
        std::unique_lock lock(state_->mutex);
        // The current job finishes before stopping is set, and a failure it raised is not rethrown
        // here.
        state_->changed.wait(lock, [&] { return !state_->busy; });
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

void Sha256Worker::update(std::span<const std::uint8_t> bytes, std::function<void()> afterwards) {
    // Waiting first keeps one job in flight and rethrows an earlier failure before taking the new
    // span.
    wait();
    {
        const std::lock_guard lock(state_->mutex);
        state_->pending = bytes;
        state_->followUp = std::move(afterwards);
        state_->busy = true;
    }
    state_->changed.notify_all();
}

void Sha256Worker::wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->busy; });
    // std::exchange clears the failure, so each is rethrown once.
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

Sha256Digest Sha256Worker::finish() {
    wait();
    // After wait() the worker is idle, so the hash is finished on the caller's thread.
    return state_->hash.finish();
}

}  // namespace tarnwick
