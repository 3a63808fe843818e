#include "selfupdate/relay.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "build_settings.hpp"
#include "platform/files.hpp"
#include "platform/info_plist.hpp"
#include "records/digest.hpp"
#include "records/patch_error.hpp"
#include "tree/code_seal.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick {

namespace {

constexpr unsigned anyExecuteBit = 0111;
constexpr const char* unexpectedIdentity = "The downloaded launcher has an unexpected identity.";
constexpr std::string_view launcherExecutable = "TarnwickLauncher";
constexpr std::string_view updateKeyInBundle = "Contents/Resources/update.pub";
// Key files are 32 bytes; this reads enough to tell a different file from the same one.
constexpr std::size_t keyReadCap = 4096;

bool isRefusedCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x1F || c == ':' || c == '\\' || byte == 0x7F;
}

bool isSupportedPath(std::string_view path) {
    return path.size() <= RelayLimits::maxPathBytes && std::none_of(path.begin(), path.end(), isRefusedCharacter);
}

std::string record(char kind, std::initializer_list<std::string_view> fields) {
    std::string text(1, kind);
    for (const std::string_view field : fields) {
        text += '\0';
        text += field;
    }
    return text + '\n';
}

std::vector<std::uint8_t> readKey(const platform::Directory& directory, std::string_view relative) {
    const platform::UniqueFd fd = directory.openFile(relative, O_RDONLY | O_NOFOLLOW);
    if (!fd) platform::throwErrno();
    return platform::readUpTo(fd.get(), keyReadCap);
}

std::vector<std::uint8_t> readKey(const std::filesystem::path& file) {
    return platform::readUpTo(platform::openForReading(file).get(), keyReadCap);
}

void checkIdentity(const platform::Directory& bundle, const std::string& revision, const RelayKeys& keys) {
    const auto plist = platform::readInfoPlist(bundle);
    if (!plist) throw PatchError(unexpectedIdentity);
    const auto text = [&](const char* key) { return platform::plistString(*plist, key); };
    if (text("CFBundleIdentifier") != std::optional<std::string>(settings::gameBundleIdentifier) ||
        text("CFBundleExecutable") != std::optional<std::string>(launcherExecutable) ||
        text("TarnwickLauncherRevision") != std::optional<std::string>(revision) || !keys.updateKey)
        throw PatchError(unexpectedIdentity);
    if (readKey(*keys.updateKey) != readKey(bundle, updateKeyInBundle)) throw PatchError(unexpectedIdentity);
}

}  // namespace

std::string relayTreeDigest(const std::filesystem::path& bundle) {
    return relayTreeDigest(openRoot(bundle));
}

std::string relayTreeDigest(const platform::Directory& bundle) {
    const TreeMap entries = tree(bundle, RelayLimits::maxEntries);
    std::vector<std::string_view> paths;
    paths.reserve(entries.size());
    for (const auto& [path, type] : entries) paths.emplace_back(path);
    std::sort(paths.begin(), paths.end());  // string_view compares bytes as unsigned chars

    Sha256 records;
    std::int64_t total = 0;
    for (const std::string_view path : paths) {
        if (!isSupportedPath(path)) throw PatchError("The launcher package contains an unsupported path.");
        const auto found = node(bundle, path);
        if (!found) throw PatchError("The launcher installation changed during verification.");
        switch (found->type) {
            case NodeType::regular: {
                total += found->size;
                if (total > RelayLimits::maxTotalBytes) throw PatchError("The launcher package is too large.");
                const std::string_view executable = (found->mode & anyExecuteBit) != 0 ? "1" : "0";
                records.update(record('F', {executable, path, fileDigest(openRegular(bundle, path))}));
                break;
            }
            case NodeType::directory: records.update(record('D', {path})); break;
            default: throw PatchError("The launcher package contains an unexpected file type.");
        }
    }
    return digestString(records.finish());
}

void verifyRelay(const std::filesystem::path& bundlePath, const std::string& revision, const std::string& treeHash,
                 const RelayKeys& keys) {
    verifyRelay(openRoot(bundlePath), revision, treeHash, keys);
}

void verifyRelay(const platform::Directory& bundle, const std::string& revision, const std::string& treeHash,
                 const RelayKeys& keys) {
    if (relayTreeDigest(bundle) != treeHash) throw PatchError("The launcher files failed verification.");
    checkIdentity(bundle, revision, keys);
    if (!codeSignatureValid(bundle, nullptr, keys.sealKey))
        throw PatchError("The launcher's macOS signature failed verification.");
}

}  // namespace tarnwick
