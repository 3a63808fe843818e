#include "records/manifest.hpp"

#include <cstdint>

#include "records/digest.hpp"
#include "records/json_fields.hpp"
#include "records/patch_error.hpp"

namespace tarnwick {

namespace {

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

}  // namespace

PatchManifest PatchManifest::decode(std::span<const std::uint8_t> payload) {
    simdjson::dom::parser parser;
    const simdjson::dom::object object = json::parseObject(parser, payload);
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

ReadManifest PatchManifest::read(std::span<const std::uint8_t> data,
                                 const std::optional<std::filesystem::path>& keyFile) {
    const std::vector<std::uint8_t> payload = signedPayload(data, manifestEnvelopeLimit, keyFile);
    PatchManifest manifest = decode(payload);
    manifest.validate();
    return {std::move(manifest), patchDigest(payload)};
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
