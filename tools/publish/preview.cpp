/*
 * Works out what a new build costs its users in fetched bytes compared with an older build, and
 * renders that cost as a text table or as JSON. Manifests come from either a published folder or
 * an unpublished bundle; `manifestOf` picks between them. For a published folder,
 * `publishedManifest` reads the manifest envelope up to the launcher's size limit, decodes its
 * payload without checking the signature, and refuses it if it breaks a layout rule. `updateCost`
 * walks the new manifest's chunks against the set of digests the old manifest already holds.
 */
#include "tools/publish/preview.hpp"

#include <algorithm>
#include <iomanip>
#include <optional>
#include <span>
#include <sstream>
#include <unordered_set>

#include "records/envelope.hpp"
#include "records/json_reader.hpp"
#include "records/printable.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/json_writer.hpp"
#include "tools/publish/tool_files.hpp"
#include "tree/file_nodes.hpp"
#include "wire/update_host.hpp"

namespace tarnwick::publish {

namespace {

// Gathers the chunk digests of every file in the manifest; a digest shared by several chunks or
// files appears only once.
std::unordered_set<DigestView> chunksOf(const PatchManifest& manifest) {
    std::unordered_set<DigestView> digests;
    for (const PatchFile& file : manifest.files)
        for (const PatchChunk& chunk : file.chunks) digests.insert(chunk.sha256);
    return digests;
}

// Decimal megabytes with one decimal place: 1234567 bytes prints as "1.2 MB".
std::string megabytes(std::int64_t bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1e6 << " MB";
    return text.str();
}

// The envelope's Base64 payload, decoded (its signature is not looked at); absent when there is none.
std::optional<std::vector<std::uint8_t>> envelopePayload(std::span<const std::uint8_t> envelope) {
    // Walks the top-level keys of the envelope object. The first "payload" key is decoded and
    // returned, and the value of every other key is skipped whole.
    json::Reader reader(envelope);
    reader.beginObject();
    std::string keyScratch;
    std::string valueScratch;
    std::string_view key;
    while (reader.nextKey(keyScratch, key)) {
        if (key == "payload") return decodeBase64(reader.string(valueScratch));
        reader.skipValue();
    }
    return std::nullopt;
}

PatchManifest decodedManifest(std::span<const std::uint8_t> envelope, const std::filesystem::path& file) {
    try {
        // With no payload key the call falls through to the refusal below, so a missing payload
        // and an undecodable one both give the same message.
        if (const auto payload = envelopePayload(envelope)) return PatchManifest::decode(*payload);
    } catch (const std::exception&) {
        // The JSON reader's, the Base64 decoder's or the record's own refusal: the file is
        // named instead, as one without a payload is below.
    }
    throw refusalNaming(file, "is not a signed manifest");
}

}  // namespace

// Three digest sets: `held` is everything the old build has, `fresh` counts each distinct chunk
// once for a fresh install, and `fetched` counts each missing chunk once for an update. Example:
// the new build has file A with chunks x and y and file B with chunk x, and the old build holds y.
// Fresh install is x and y, two objects. The update fetches only x, charged to A. B then fetches
// nothing and is left out of `largestChanges`.
UpdateCost updateCost(const PatchManifest& from, const PatchManifest& to, std::size_t largest) {
    const std::unordered_set<DigestView> held = chunksOf(from);
    std::unordered_set<DigestView> fetched;
    std::unordered_set<DigestView> fresh;
    UpdateCost cost;
    cost.totalBytes = to.totalBytes();
    for (const PatchFile& file : to.files) {
        UpdateCost::ChangedFile changed{file.path, file.bytes, 0};
        for (const PatchChunk& chunk : file.chunks) {
            // Counted before the held check, so fresh-install figures ignore `from` entirely.
            if (fresh.insert(chunk.sha256).second) {
                cost.freshBytes += chunk.bytes;
                ++cost.freshObjects;
            }
            // A chunk the old build holds is never put into `fetched`. A repeated missing chunk is
            // charged only to the first file that contains it.
            if (held.contains(chunk.sha256) || !fetched.insert(chunk.sha256).second) continue;
            cost.updateBytes += chunk.bytes;
            ++cost.updateObjects;
            changed.fetchedBytes += chunk.bytes;
        }
        if (changed.fetchedBytes > 0) cost.largestChanges.push_back(std::move(changed));
    }
    // The stable sort keeps manifest order among files that fetch equal bytes. The list is then
    // cut to `largest` entries, so 0 leaves it empty.
    std::stable_sort(cost.largestChanges.begin(), cost.largestChanges.end(),
                     [](const auto& a, const auto& b) { return a.fetchedBytes > b.fetchedBytes; });
    if (cost.largestChanges.size() > largest) cost.largestChanges.resize(largest);
    return cost;
}

PatchManifest manifestOf(const std::filesystem::path& folderOrBundle) {
    // A path that does not exist is refused under the name of the manifest file it would hold.
    if (!node(folderOrBundle)) throw refusalNaming(folderOrBundle / wire::manifestName, "does not exist");
    const platform::Directory folder = openFolder(folderOrBundle);
    // A path is treated as a bundle only when it has no manifest file and does have a Contents
    // entry. A folder holding both is read as a published folder.
    if (!node(folder, wire::manifestName) && node(folder, "Contents")) return describeBundle(folder, folderOrBundle);
    return publishedManifest(folder, folderOrBundle);
}

PatchManifest publishedManifest(const std::filesystem::path& folder) {
    return publishedManifest(openFolder(folder), folder);
}

PatchManifest publishedManifest(const platform::Directory& folder, const std::filesystem::path& shownAs) {
    const std::filesystem::path file = shownAs / wire::manifestName;
    const std::vector<std::uint8_t> envelope = readInput(openInput(folder, wire::manifestName, file),
                                                         static_cast<std::size_t>(manifestEnvelopeLimit), file);
    const PatchManifest manifest = decodedManifest(envelope, file);
    if (const auto violation = manifest.layoutViolation())
        throw refusalNaming(file, "breaks the layout rule \"" + violation->rule + "\"" +
                                      (violation->path.empty() ? "" : " at " + printableName(violation->path)));
    return manifest;
}

std::string costTable(const UpdateCost& cost) {
    std::ostringstream text;
    // The bytes and objects columns are right-aligned to widths 14 and 12. The total size has no
    // object count or MB figure.
    text << "                     bytes          objects\n"
         << "update from old  " << std::setw(14) << cost.updateBytes << std::setw(12) << cost.updateObjects << "   ("
         << megabytes(cost.updateBytes) << ")\n"
         << "fresh install    " << std::setw(14) << cost.freshBytes << std::setw(12) << cost.freshObjects << "   ("
         << megabytes(cost.freshBytes) << ")\n"
         << "new build size   " << std::setw(14) << cost.totalBytes << "\n";
    if (!cost.largestChanges.empty()) {
        text << "\nlargest changed files (fetched / size):\n";
        for (const auto& file : cost.largestChanges)
            text << "  " << std::setw(12) << file.fetchedBytes << " / " << std::setw(12) << file.bytes << "  "
                 << printableName(file.path) << "\n";
    }
    return text.str();
}

std::string costJson(const UpdateCost& cost) {
    JsonWriter json;
    json.beginObject()
        .field("updateBytes", cost.updateBytes)
        .field("updateObjects", cost.updateObjects)
        .field("freshBytes", cost.freshBytes)
        .field("freshObjects", cost.freshObjects)
        .field("totalBytes", cost.totalBytes);
    json.beginArray("largestChanges");
    for (const auto& file : cost.largestChanges)
        json.beginObject().field("path", printableName(file.path)).field("bytes", file.bytes).field("fetchedBytes", file.fetchedBytes).endObject();
    json.endArray().endObject();
    // The JSON text ends with a line feed, like each line of the table.
    return json.text() + "\n";
}

}  // namespace tarnwick::publish
