/*
 * Test helpers that write byte or text files with an exact mode, read them back, and make
 * reproducible noise bytes. They also build three fixtures: a fresh signing key with its public
 * half on disk, a manifest that passes the layout rules, and a runnable copy of the launcher
 * bundle. LauncherCopy first copies the source bundle and then swaps in the key resources a test
 * asks for. Later fixtures build on writeFile, readFile and noiseBytes.
 */
#include "tests/support/fixtures.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/files.hpp"
#include "records/digest.hpp"
#include "tools/publish/bundle_publisher.hpp"

namespace tarnwick::test {

// Each character becomes one byte unchanged; an empty view gives an empty vector.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> content, unsigned mode) {
    // Callers can name nested paths without making their directories first; existing directories
    // are left alone.
    std::filesystem::create_directories(path.parent_path());
    {
        // trunc makes a rewrite with shorter content drop the old tail. The inner scope flushes
        // and closes the stream before the mode changes.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        // A failed open also leaves the stream failed, so both an open failure and a write failure
        // are reported here.
        if (!out) throw std::runtime_error("could not write " + path.string());
    }
    // The mode is cast bit for bit, so 0755 becomes owner rwx and group/other rx. The default
    // replace option sets exactly these bits whatever the umask did at creation.
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

void writeFile(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    // Views the same characters as bytes, without copying them, for the byte overload.
    writeFile(path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), mode);
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    const auto fd = platform::openForReading(path);
    // SIZE_MAX is passed as the limit because the whole file is wanted.
    return platform::readUpTo(fd.get(), SIZE_MAX);
}

std::vector<std::uint8_t> noiseBytes(std::size_t count, std::uint32_t seed) {
    // std::mt19937's sequence is fixed by the standard, so one seed gives the same bytes on every
    // platform and run.
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes) {
        // Keeps the top 8 of the 32 generated bits.
        byte = static_cast<std::uint8_t>(generator() >> 24);
        // A drawn 0x7B becomes 0x7D, so '{' never occurs and '}' turns up about twice as often as
        // other values.
        if (byte == '{') byte = '}';
    }
    return bytes;
}

// key is initialized before publicFile (declaration order), so the key exists when the body writes
// its public half.
TestKey::TestKey(const std::filesystem::path& publicKeyFile) : publicFile(publicKeyFile) {
    writeFile(publicFile, key.publicKey());
}

std::string TestKey::envelope(std::string_view payload) const { return key.envelope(bytesOf(payload)); }

// The same envelope text as envelope(), returned as bytes for APIs that take byte buffers.
std::vector<std::uint8_t> TestKey::envelopeBytes(std::string_view payload) const {
    return bytesOf(envelope(payload));
}

PatchManifest validManifest() {
    PatchManifest manifest;
    manifest.launcherRevision = std::string(64, 'a');
    manifest.schema = 2;
    manifest.platform = "macos-universal";
    manifest.channel = "beta";
    manifest.version = "1.0.0";
    manifest.sequence = 7;
    const std::string plist = "<plist/>";
    const std::string plistDigest = patchDigest(plist);
    // Info.plist is one chunk: its size is 8 and its whole-file digest equals that chunk's digest.
    manifest.files.push_back({"Contents/Info.plist", 0644, static_cast<std::int64_t>(plist.size()), plistDigest,
                              {{plistDigest, static_cast<std::int64_t>(plist.size())}}});
    // The executable entry is empty: size 0, no chunks, and the digest of empty content.
    manifest.files.push_back({"Contents/MacOS/Tarnwick", 0755, 0, patchDigest(""), {}});
    manifest.directories = {"Contents", "Contents/MacOS"};
    manifest.symlinks = {{"Contents/Game", "MacOS/Tarnwick"}};
    return manifest;
}

std::string validManifestPayload() { return publish::manifestPayload(validManifest()); }

LauncherCopy::LauncherCopy(const std::filesystem::path& parent, const std::optional<std::filesystem::path>& updateKey,
                           const std::optional<std::filesystem::path>& codesignKey,
                           const std::filesystem::path& source)
    : bundle_(parent / "Tarnwick.app") {
    // The parent must exist before the recursive copy can create the bundle inside it.
    std::filesystem::create_directories(parent);
    std::filesystem::copy(source, bundle_, std::filesystem::copy_options::recursive);
    const auto resources = bundle_ / "Contents" / "Resources";
    // remove returns false without error when the file is absent. Clearing both keys first keeps
    // copy_file from failing on an existing target.
    std::filesystem::remove(resources / "update.pub");
    std::filesystem::remove(resources / "codesign.pub");
    // A nullopt key leaves the resource absent, so a test can run the launcher without that key.
    if (updateKey) std::filesystem::copy_file(*updateKey, resources / "update.pub");
    if (codesignKey) std::filesystem::copy_file(*codesignKey, resources / "codesign.pub");
}

ProcessResult LauncherCopy::run(const std::vector<std::string>& args,
                                const std::vector<std::string>& environment) const {
    // Runs the executable inside this copy, not the one in the source bundle.
    return runProcess(bundle_ / "Contents" / "MacOS" / "TarnwickLauncher", args, environment);
}

// The path comes from a compile-time definition.
std::filesystem::path publishTool() { return TARNWICK_TEST_PUBLISH_TOOL; }

}  // namespace tarnwick::test
