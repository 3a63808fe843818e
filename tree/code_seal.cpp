#include "tree/code_seal.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/bundle.hpp"
#include "records/digest.hpp"
#include "records/envelope.hpp"
#include "records/patch_error.hpp"
#include "records/seal_record.hpp"
#include "tree/file_nodes.hpp"
#include "wire/tree_record.hpp"
#include "wire/update_host.hpp"

namespace tarnwick {

namespace {

bool isInsideSealDirectory(std::string_view path) {
    return path == sealDirectory || (path.starts_with(sealDirectory) && path[sealDirectory.size()] == '/');
}

// Path to the verified file listed there.
using KnownFiles = std::unordered_map<std::string_view, const PatchFile*>;

KnownFiles knownFiles(VerifiedFiles verified) {
    KnownFiles known;
    known.reserve(verified.size());
    for (const PatchFile& file : verified) known.emplace(file.path, &file);
    return known;
}

// A verified file's record comes from its listing, proven moments ago; any other file is
// examined and hashed now.
std::string fileRecord(const platform::Directory& bundle, const std::string& path, const KnownFiles& known) {
    if (const auto found = known.find(path); found != known.end())
        return wire::fileRecord(static_cast<unsigned>(found->second->mode), path, found->second->sha256.text());
    const auto file = node(bundle, path);
    if (!file || file->type != NodeType::regular) throw PatchError("The installed bundle contains unexpected files.");
    return wire::fileRecord(file->mode, path, fileDigest(openRegular(bundle, path)));
}

// Reached beneath the bundle without following links, so the seal is never read through one.
std::vector<std::uint8_t> readSeal(const platform::Directory& bundle) {
    const auto seal = node(bundle, sealFile);
    if (!seal || seal->type != NodeType::regular || seal->size > sealFileLimit) return {};
    const FileHandle handle = openRegular(bundle, sealFile);
    return readSlice(handle, 0, static_cast<std::size_t>(sealFileLimit) + 1);
}

}  // namespace

std::optional<std::filesystem::path> codesignKeyResource() { return platform::launcherResource(wire::sealKeyName); }

std::string sealTreeDigest(const std::filesystem::path& bundle, VerifiedFiles verified) {
    return sealTreeDigest(openRoot(bundle), verified);
}

std::string sealTreeDigest(const platform::Directory& bundle, VerifiedFiles verified) {
    const KnownFiles known = knownFiles(verified);
    const TreeMap entries = tree(bundle);
    std::vector<std::pair<std::string_view, NodeType>> sorted;
    sorted.reserve(entries.size());
    for (const auto& [path, type] : entries)
        if (!isInsideSealDirectory(path)) sorted.emplace_back(path, type);
    std::sort(sorted.begin(), sorted.end());  // string_view compares bytes as unsigned chars

    Sha256 records;
    for (const auto& [view, type] : sorted) {
        const std::string path(view);
        switch (type) {
            case NodeType::directory: records.update(wire::directoryRecord(path)); break;
            case NodeType::regular: records.update(fileRecord(bundle, path, known)); break;
            case NodeType::link: records.update(wire::linkRecord(path, bundle.linkText(path))); break;
            case NodeType::other: throw PatchError("The installed bundle contains unexpected files.");
        }
    }
    return digestString(records.finish());
}

bool codeSignatureValid(const std::filesystem::path& bundle, VerifiedFiles verified,
                        const PublicKey& sealKey) noexcept {
    try {
        return codeSignatureValid(openRoot(bundle), verified, sealKey);
    } catch (const std::exception&) {  // the bundle, the seal, its envelope or the key: no answer but no
        return false;
    }
}

bool codeSignatureValid(const platform::Directory& bundle, VerifiedFiles verified,
                        const PublicKey& sealKey) noexcept {
    try {
        const std::vector<std::uint8_t> seal = readSeal(bundle);
        if (seal.empty() || static_cast<std::int64_t>(seal.size()) > sealFileLimit) return false;
        const auto sealed = sealedTreeDigest(signedPayload(seal, sealFileLimit, sealKey));
        return sealed && *sealed == sealTreeDigest(bundle, verified);
    } catch (const std::exception&) {  // the bundle, the seal, its envelope or the key: no answer but no
        return false;
    }
}

}  // namespace tarnwick
