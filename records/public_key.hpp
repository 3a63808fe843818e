#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace tarnwick {

// A public key as a value: the bytes of its key file, read once by whoever decides which key
// a run trusts, and then handed to every check that needs it.
class PublicKey {
public:
    // No key at all: every signature checked against it fails.
    PublicKey() = default;
    // Reads `file` now. A file that cannot be read keeps its platform error, which is raised
    // where the key would be used, so a check fails exactly where it would have read the file.
    static PublicKey load(const std::optional<std::filesystem::path>& file);

    // True when a key file was named and exists (whether or not it could be read).
    [[nodiscard]] bool named() const noexcept { return bytes_.has_value() || (failure_.has_value() && !missing_); }
    // True when no key file was named.
    [[nodiscard]] bool none() const noexcept { return !bytes_ && !failure_; }
    // The file's bytes (at most 4096: enough to tell another file from the key); throws the
    // platform error of reading it when that failed.
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const;

private:
    std::optional<std::vector<std::uint8_t>> bytes_;
    std::optional<std::system_error> failure_;
    bool missing_ = false;  // the named file did not exist
};

// The keys one run trusts: loaded together, once per update pass, and passed explicitly.
struct Keys {
    PublicKey update;  // verifies every signed record
    PublicKey seal;    // verifies every bundle's seal

    static Keys load(const std::optional<std::filesystem::path>& updateKey,
                     const std::optional<std::filesystem::path>& sealKey);
};

}  // namespace tarnwick
