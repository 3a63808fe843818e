#include "tools/publish/preview.hpp"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "platform/files.hpp"
#include "records/envelope.hpp"
#include "records/json_reader.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/json_writer.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick::publish {

namespace {

std::unordered_set<std::string> chunksOf(const PatchManifest& manifest) {
    std::unordered_set<std::string> digests;
    for (const PatchFile& file : manifest.files)
        for (const PatchChunk& chunk : file.chunks) digests.insert(chunk.sha256);
    return digests;
}

std::string megabytes(std::int64_t bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1e6 << " MB";
    return text.str();
}

}  // namespace

UpdateCost updateCost(const PatchManifest& from, const PatchManifest& to, std::size_t largest) {
    const std::unordered_set<std::string> held = chunksOf(from);
    std::unordered_set<std::string> fetched;
    std::unordered_set<std::string> fresh;
    UpdateCost cost;
    cost.totalBytes = to.totalBytes();
    for (const PatchFile& file : to.files) {
        UpdateCost::ChangedFile changed{file.path, file.bytes, 0};
        for (const PatchChunk& chunk : file.chunks) {
            if (fresh.insert(chunk.sha256).second) {
                cost.freshBytes += chunk.bytes;
                ++cost.freshObjects;
            }
            if (held.contains(chunk.sha256) || !fetched.insert(chunk.sha256).second) continue;
            cost.updateBytes += chunk.bytes;
            ++cost.updateObjects;
            changed.fetchedBytes += chunk.bytes;
        }
        if (changed.fetchedBytes > 0) cost.largestChanges.push_back(std::move(changed));
    }
    std::stable_sort(cost.largestChanges.begin(), cost.largestChanges.end(),
                     [](const auto& a, const auto& b) { return a.fetchedBytes > b.fetchedBytes; });
    if (cost.largestChanges.size() > largest) cost.largestChanges.resize(largest);
    return cost;
}

PatchManifest manifestOf(const std::filesystem::path& folderOrBundle) {
    const auto published = node(folderOrBundle / "manifest-v2.json");
    if (!published && node(folderOrBundle / "Contents")) return describeBundle(folderOrBundle);
    return publishedManifest(folderOrBundle);
}

PatchManifest publishedManifest(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "manifest-v2.json";
    std::vector<std::uint8_t> envelope;
    try {
        envelope = platform::readUpTo(platform::openForReading(file).get(), manifestEnvelopeLimit + 1);
    } catch (const std::system_error& error) {
        throw std::runtime_error(file.string() + ": " + error.what());
    }
    json::Reader reader(envelope);
    reader.beginObject();
    std::string keyScratch;
    std::string valueScratch;
    std::string_view key;
    std::vector<std::uint8_t> payload;
    bool found = false;
    while (reader.nextKey(keyScratch, key)) {
        if (key == "payload" && !found) {
            payload = decodeBase64(reader.string(valueScratch));
            found = true;
        } else {
            reader.skipValue();
        }
    }
    if (!found) throw std::runtime_error(file.string() + " is not a signed manifest");
    PatchManifest manifest = PatchManifest::decode(payload);
    if (const auto violation = manifest.layoutViolation())
        throw std::runtime_error(file.string() + " breaks the layout rule \"" + violation->rule + "\"" +
                                 (violation->path.empty() ? "" : " at " + violation->path));
    return manifest;
}

std::string costTable(const UpdateCost& cost) {
    std::ostringstream text;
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
                 << file.path << "\n";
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
        json.beginObject().field("path", file.path).field("bytes", file.bytes).field("fetchedBytes", file.fetchedBytes).endObject();
    json.endArray().endObject();
    return json.text() + "\n";
}

}  // namespace tarnwick::publish
