#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temporary_directory.hpp"
#include "records/manifest.hpp"
#include "records/public_key.hpp"
#include "tests/support/process.hpp"
#include "tools/publish/signing_key.hpp"

namespace tarnwick::test {

std::vector<std::uint8_t> bytesOf(std::string_view text);
void writeFile(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> content, unsigned mode = 0644);
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
// Deterministic pseudo-random bytes that never contain "{", so no chunk boundary appears
// except where a test places a marker itself.
std::vector<std::uint8_t> noiseBytes(std::size_t count, std::uint32_t seed);

// A freshly generated signing key with its raw public key written to a file.
struct TestKey {
    publish::SigningKey key = publish::SigningKey::generate();
    std::filesystem::path publicFile;

    explicit TestKey(const std::filesystem::path& publicKeyFile);
    [[nodiscard]] std::string envelope(std::string_view payload) const;
    [[nodiscard]] std::vector<std::uint8_t> envelopeBytes(std::string_view payload) const;
    // The public key as the launcher's checks take it, read from publicFile now.
    [[nodiscard]] PublicKey publicKey() const { return PublicKey::load(publicFile); }
};

// A manifest that passes every layout rule: Contents/, Contents/Info.plist and one more file.
PatchManifest validManifest();
std::string validManifestPayload();

// A copy of the built launcher bundle with its own key resources, run as a child process.
class LauncherCopy {
public:
    LauncherCopy(const std::filesystem::path& parent, const std::optional<std::filesystem::path>& updateKey,
                 const std::optional<std::filesystem::path>& codesignKey = std::nullopt,
                 const std::filesystem::path& source = TARNWICK_TEST_LAUNCHER_BUNDLE);
    [[nodiscard]] ProcessResult run(const std::vector<std::string>& args,
                                    const std::vector<std::string>& environment = {}) const;
    [[nodiscard]] const std::filesystem::path& bundle() const noexcept { return bundle_; }

private:
    std::filesystem::path bundle_;
};

std::filesystem::path publishTool();

}  // namespace tarnwick::test
