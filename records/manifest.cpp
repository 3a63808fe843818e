#include "records/manifest.hpp"

#include <cstdint>

#include "records/digest.hpp"
#include "records/envelope_detail.hpp"
#include "records/json_fields.hpp"
#include "records/patch_error.hpp"
#include "records/side_by_side.hpp"

namespace tarnwick {

namespace {

// Below this, starting a thread costs more than hashing the payload.
constexpr std::size_t parallelIdentityThreshold = 1u << 20;

PatchChunk decodeChunk(const simdjson::dom::object& object) {
    return {json::string(object, "sha256"), json::integer(object, "bytes")};
}

PatchFile decodeFile(const simdjson::dom::object& object) {
    PatchFile file;
    file.path = json::string(object, "path");
    file.mode = json::integer(object, "mode");
    file.bytes = json::integer(object, "bytes");
    file.sha256 = json::string(object, "sha256");
    const simdjson::dom::array chunks = object["chunks"].get_array();
    file.chunks.reserve(chunks.size());
    for (const simdjson::dom::element chunk : chunks) file.chunks.push_back(decodeChunk(chunk.get_object()));
    return file;
}

PatchManifest decodeParsed(const simdjson::dom::object& object) {
    PatchManifest manifest;
    manifest.launcherRevision = json::string(object, "launcherRevision");
    manifest.schema = json::integer(object, "schema");
    manifest.platform = json::string(object, "platform");
    manifest.channel = json::string(object, "channel");
    manifest.version = json::string(object, "version");
    manifest.sequence = json::integer(object, "sequence");

    const simdjson::dom::array files = object["files"].get_array();
    manifest.files.reserve(files.size());
    for (const simdjson::dom::element file : files) manifest.files.push_back(decodeFile(file.get_object()));

    const simdjson::dom::array directories = object["directories"].get_array();
    manifest.directories.reserve(directories.size());
    for (const simdjson::dom::element directory : directories)
        manifest.directories.emplace_back(std::string_view(directory.get_string()));

    const simdjson::dom::array links = object["symlinks"].get_array();
    manifest.symlinks.reserve(links.size());
    for (const simdjson::dom::element link : links) {
        const simdjson::dom::object linkObject = link.get_object();
        manifest.symlinks.push_back({json::string(linkObject, "path"), json::string(linkObject, "target")});
    }
    return manifest;
}

}  // namespace

PatchManifest PatchManifest::decode(std::span<const std::uint8_t> payload) {
    simdjson::dom::parser parser;
    return decodeParsed(json::parseObject(parser, payload));
}

ReadManifest PatchManifest::read(std::span<const std::uint8_t> data,
                                 const std::optional<std::filesystem::path>& keyFile) {
    const detail::OpenedEnvelope opened = detail::openEnvelope(data, manifestEnvelopeLimit, keyFile);
    // The identity is a hash of the payload bytes, independent of the signature check, so
    // a large payload is hashed on a second core meanwhile. Nothing is parsed until the
    // signature has verified.
    std::string identity;
    const auto hashPayload = [&] { identity = patchDigest(opened.payloadBytes()); };
    if (opened.payloadSize >= parallelIdentityThreshold) {
        detail::sideBySide([&] { opened.verify(); }, hashPayload);
    } else {
        opened.verify();
        hashPayload();
    }
    simdjson::dom::parser parser;
    // The buffer holds the reader's padding beyond the payload, so no copy is made.
    PatchManifest manifest = decodeParsed(
        parser.parse(opened.payloadBytes().data(), opened.payloadSize, false).get_object());
    manifest.validate();
    return {std::move(manifest), std::move(identity)};
}

void PatchManifest::validate() const {
    if (layoutViolation()) throw PatchError("The update contains an unsupported file layout.");
}

std::int64_t PatchManifest::totalBytes() const noexcept {
    std::int64_t total = 0;
    // Saturates instead of overflowing on a manifest that was decoded but never validated.
    for (const PatchFile& file : files)
        if (__builtin_add_overflow(total, file.bytes, &total)) return INT64_MAX;
    return total;
}

}  // namespace tarnwick
