/*
 * Loads a key file's bytes when load is called, keeping any read failure so that bytes() can
 * rethrow it later, and loads the update and seal keys of one run together.
 */
#include "records/public_key.hpp"

#include "platform/files.hpp"

namespace tarnwick {

namespace {

// Key files are 32 bytes; this reads enough to tell a different file from the same one.
constexpr std::size_t keyFileReadCap = 4096;

}  // namespace

PublicKey PublicKey::load(const std::optional<std::filesystem::path>& file) {
    PublicKey key;
    if (!file) return key;
    std::error_code unknown;
    // exists with an error code reports false when the check itself fails, so such a file counts
    // as missing.
    key.missing_ = !std::filesystem::exists(*file, unknown);
    try {
        const platform::UniqueFd fd = platform::openForReading(*file);
        key.bytes_ = platform::readUpTo(fd.get(), keyFileReadCap);
    } catch (const std::system_error& failure) {
        key.failure_ = failure;
    }
    return key;
}

const std::vector<std::uint8_t>& PublicKey::bytes() const {
    if (failure_) throw *failure_;
    static const std::vector<std::uint8_t> noBytes;
    // When no file was named, the result is an empty vector.
    return bytes_ ? *bytes_ : noBytes;
}

Keys Keys::load(const std::optional<std::filesystem::path>& updateKey,
                const std::optional<std::filesystem::path>& sealKey) {
    return {PublicKey::load(updateKey), PublicKey::load(sealKey)};
}

}  // namespace tarnwick
