#include "records/manifest.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "records/digest.hpp"
#include "records/internal/envelope_detail.hpp"
#include "records/json_reader.hpp"
#include "records/patch_error.hpp"
#include "records/internal/side_by_side.hpp"

namespace tarnwick {

namespace {

// Below this, starting a thread costs more than hashing the payload.
constexpr std::size_t parallelIdentityThreshold = 1u << 20;

constexpr const char* unsupportedLayout = "The update contains an unsupported file layout.";

// Decodes the payload front to back with the pull reader. With `stopAtCaps`, a manifest
// that lists more entries or chunks than any valid one may is refused as soon as the count
// passes the cap, before anything further is decoded: what a hostile payload can make the
// launcher hold stays bounded by the caps, not by the payload's size.
class ManifestDecoder {
public:
    ManifestDecoder(std::span<const std::uint8_t> payload, bool stopAtCaps) : reader_(payload), stopAtCaps_(stopAtCaps) {}

    PatchManifest decode() {
        PatchManifest manifest;
        enum Field { launcherRevision, schema, platform, channel, version, sequence, files, directories, symlinks };
        static constexpr std::string_view names[] = {"launcherRevision", "schema", "platform", "channel", "version",
                                                     "sequence", "files", "directories", "symlinks"};
        bool seen[std::size(names)] = {};
        reader_.beginObject();
        std::string_view key;
        while (reader_.nextKey(keyScratch_, key)) {
            const auto* found = std::find(std::begin(names), std::end(names), key);
            const auto field = static_cast<std::size_t>(found - std::begin(names));
            if (found == std::end(names) || seen[field]) {  // unknown keys are ignored; the first of a name counts
                reader_.skipValue();
                continue;
            }
            seen[field] = true;
            switch (field) {
                case launcherRevision: manifest.launcherRevision = text(); break;
                case schema: manifest.schema = reader_.integer(); break;
                case platform: manifest.platform = text(); break;
                case channel: manifest.channel = text(); break;
                case version: manifest.version = text(); break;
                case sequence: manifest.sequence = reader_.integer(); break;
                case files: decodeFiles(manifest.files); break;
                case directories: decodeDirectories(manifest.directories); break;
                case symlinks: decodeLinks(manifest.symlinks); break;
                default: break;
            }
        }
        reader_.end();
        for (const bool present : seen)
            if (!present) json::Reader::missingKey();
        return manifest;
    }

private:
    std::string text() { return std::string(reader_.string(valueScratch_)); }

    void countEntry() {
        if (stopAtCaps_ && ++entries_ > ManifestLimits::maxEntries) throw PatchError(unsupportedLayout);
    }

    void countChunk() {
        if (stopAtCaps_ && ++chunks_ > ManifestLimits::maxChunks) throw PatchError(unsupportedLayout);
    }

    // Reads an object's members, handing each named one to `decodeMember` (index into
    // `names`); every name must be present.
    template <std::size_t N, typename DecodeMember>
    void decodeObject(const std::string_view (&names)[N], DecodeMember&& decodeMember) {
        bool seen[N] = {};
        reader_.beginObject();
        std::string_view key;
        while (reader_.nextKey(keyScratch_, key)) {
            const auto* found = std::find(std::begin(names), std::end(names), key);
            const auto field = static_cast<std::size_t>(found - std::begin(names));
            if (found == std::end(names) || seen[field]) {
                reader_.skipValue();
                continue;
            }
            seen[field] = true;
            decodeMember(field);
        }
        for (const bool present : seen)
            if (!present) json::Reader::missingKey();
    }

    void decodeFiles(std::vector<PatchFile>& out) {
        static constexpr std::string_view names[] = {"path", "mode", "bytes", "sha256", "chunks"};
        reader_.beginArray();
        while (reader_.nextElement()) {
            countEntry();
            PatchFile& file = out.emplace_back();
            decodeObject(names, [&](std::size_t field) {
                switch (field) {
                    case 0: file.path = text(); break;
                    case 1: file.mode = reader_.integer(); break;
                    case 2: file.bytes = reader_.integer(); break;
                    case 3: file.sha256 = ManifestDigest(reader_.string(valueScratch_)); break;
                    default: decodeChunks(file.chunks); break;
                }
            });
        }
    }

    void decodeChunks(std::vector<PatchChunk>& out) {
        static constexpr std::string_view names[] = {"sha256", "bytes"};
        reader_.beginArray();
        while (reader_.nextElement()) {
            countChunk();
            PatchChunk& chunk = out.emplace_back();
            decodeObject(names, [&](std::size_t field) {
                if (field == 0) {
                    chunk.sha256 = ManifestDigest(reader_.string(valueScratch_));
                } else {
                    chunk.bytes = reader_.integer();
                }
            });
        }
    }

    void decodeDirectories(std::vector<std::string>& out) {
        reader_.beginArray();
        while (reader_.nextElement()) {
            countEntry();
            out.push_back(text());
        }
    }

    void decodeLinks(std::vector<PatchLink>& out) {
        static constexpr std::string_view names[] = {"path", "target"};
        reader_.beginArray();
        while (reader_.nextElement()) {
            countEntry();
            PatchLink& link = out.emplace_back();
            decodeObject(names, [&](std::size_t field) { (field == 0 ? link.path : link.target) = text(); });
        }
    }

    json::Reader reader_;
    bool stopAtCaps_;
    std::int64_t entries_ = 0;
    std::int64_t chunks_ = 0;
    std::string keyScratch_;
    std::string valueScratch_;
};

}  // namespace

PatchManifest PatchManifest::decode(std::span<const std::uint8_t> payload, bool stopAtCaps) {
    return ManifestDecoder(payload, stopAtCaps).decode();
}

namespace {

ReadManifest readOpened(const detail::OpenedEnvelope& opened) {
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
    PatchManifest manifest = PatchManifest::decode(opened.payloadBytes(), true);
    manifest.validate();
    return {std::move(manifest), std::move(identity)};
}

}  // namespace

ReadManifest PatchManifest::read(std::span<const std::uint8_t> data, const PublicKey& key) {
    return readOpened(detail::openEnvelope(data, manifestEnvelopeLimit, key));
}

ReadManifest PatchManifest::read(std::vector<std::uint8_t>&& data, const PublicKey& key) {
    return readOpened(detail::openEnvelope(std::move(data), manifestEnvelopeLimit, key));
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
