/*
 * Proves that a launcher bundle matches what the signed records announce. It checks the tree
 * digest first, then the Info.plist identity and revision and the update key the bundle carries,
 * then the code signature under the seal key. Each mismatch raises a PatchError.
 */
#include "selfupdate/relay.hpp"

#include <fcntl.h>

#include <vector>

#include "build_settings.hpp"
#include "platform/files.hpp"
#include "platform/info_plist.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "tree/code_seal.hpp"
#include "tree/file_nodes.hpp"
#include "wire/update_host.hpp"

namespace tarnwick {

namespace {

constexpr const char* unexpectedIdentity = "The downloaded launcher has an unexpected identity.";
constexpr std::string_view launcherExecutable = "TarnwickLauncher";
// Key files are 32 bytes; this reads enough to tell a different file from the same one.
constexpr std::size_t keyReadCap = 4096;

// O_NOFOLLOW refuses a link at the key's path. Reading up to 4096 bytes lets a longer file compare
// unequal to the 32-byte key.
std::vector<std::uint8_t> readKey(const platform::Directory& directory, std::string_view relative) {
    const platform::UniqueFd fd = directory.openFile(relative, O_RDONLY | O_NOFOLLOW);
    if (!fd) platform::throwErrno();
    return platform::readUpTo(fd.get(), keyReadCap);
}

void checkIdentity(const platform::Directory& bundle, const std::string& revision, const Keys& keys) {
    const auto plist = platform::readInfoPlist(bundle);
    if (!plist) throw PatchError(unexpectedIdentity);
    const auto text = [&](const char* key) { return platform::plistString(*plist, key); };
    // Values are compared as optionals, so a missing plist key fails like a wrong one. A run with
    // no update key named fails here, before bytes() is reached.
    if (text("CFBundleIdentifier") != std::optional<std::string>(settings::gameBundleIdentifier) ||
        text("CFBundleExecutable") != std::optional<std::string>(launcherExecutable) ||
        text("TarnwickLauncherRevision") != std::optional<std::string>(revision) || keys.update.none())
        throw PatchError(unexpectedIdentity);
    // bytes() rethrows the error from reading the run's own key file, so that failure surfaces
    // here as a system_error.
    if (keys.update.bytes() != readKey(bundle, wire::updateKeyInBundle)) throw PatchError(unexpectedIdentity);
}

}  // namespace

void verifyRelay(const std::filesystem::path& bundlePath, const std::string& revision, const std::string& treeHash,
                 const Keys& keys) {
    // The path overload opens the bundle with openRoot and runs the same checks.
    verifyRelay(openRoot(bundlePath), revision, treeHash, keys);
}

void verifyRelay(const platform::Directory& bundle, const std::string& revision, const std::string& treeHash,
                 const Keys& keys) {
    if (relayTreeDigest(bundle) != treeHash) throw PatchError("The launcher files failed verification.");
    checkIdentity(bundle, revision, keys);
    if (!codeSignatureValid(bundle, hashEveryFile, keys.seal))
        throw PatchError("The launcher's macOS signature failed verification.");
}

}  // namespace tarnwick
