#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/directory.hpp"
#include "records/manifest.hpp"
#include "tools/publish/signing_key.hpp"

namespace tarnwick::publish {

struct PublishRequest {
    std::filesystem::path bundle;     // the Tarnwick.app directory to publish
    std::filesystem::path output;     // receives manifest-v2.json and objects/
    std::string version;
    std::int64_t sequence = 0;
    std::string launcherRevision;
};

struct PublishSummary {
    std::size_t files = 0;
    std::size_t directories = 0;
    std::size_t links = 0;
    std::size_t chunks = 0;
    std::size_t objectsWritten = 0;
    std::int64_t bytes = 0;
    std::string identity;
};

// Called with each file's path after the bundle was listed and just before the file is
// opened; lets a caller watch the publishing (the tests use it to tamper with the bundle
// between the two steps).
using BeforeEachRead = std::function<void(const std::string& path)>;

// Bytes of the bundle's files read so far, of all the listing holds.
using ReadProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Where a caller takes part in one publishing.
struct PublishSteps {
    BeforeEachRead beforeEachRead;
    ReadProgress progress;
    // The bundle as it was cut and checked, before any object is in place: may still refuse.
    std::function<void(const PatchManifest& cut)> beforeStoring;
    // Every object is in place and the manifest not yet written: records that must be
    // there before the manifest names them (the launcher's) are written here.
    std::function<void()> beforeManifest;
};

// Writes <bundle>/Contents/_CodeSignature/CodeSeal: an envelope signed with the seal key
// whose payload names the bundle's tree digest. Returns that digest. The second form seals
// the bundle open as `bundle`, reading and writing only beneath it; `shownAs` names it in refusals.
std::string sealBundle(const std::filesystem::path& bundle, const SigningKey& sealKey);

// The seal sealBundle would write (Ed25519 signatures are deterministic, so it is the very
// file), without writing it.
struct SealFile {
    std::string treeDigest;
    std::string envelope;
};
SealFile sealFor(const platform::Directory& bundle, const SigningKey& sealKey, const std::filesystem::path& shownAs);
std::string sealBundle(const platform::Directory& bundle, const SigningKey& sealKey,
                       const std::filesystem::path& shownAs);

// The manifest as compact JSON, keys in the launcher's documented order.
std::string manifestPayload(const PatchManifest& manifest);

// The bundle as a manifest would list it (files cut into content-defined chunks), without
// storing anything; version, sequence and revision are left empty. The second form reads
// beneath the open bundle; `shownAs` names it in refusals.
PatchManifest describeBundle(const std::filesystem::path& bundle, const ReadProgress& progress = {});
PatchManifest describeBundle(const platform::Directory& bundle, const std::filesystem::path& shownAs,
                             const ReadProgress& progress = {});

// Lists the bundle once and refuses it, before anything is read or stored, when the listing
// breaks the launcher's entry or total size caps; then cuts every listed file into
// content-defined chunks (one read per file, beneath the bundle's descriptor and only while
// it is still the listed file), checks the manifest with the launcher's own layout rules, and
// only then moves the chunk objects into place and writes the signed manifest. A refused
// bundle leaves nothing published.
PublishSummary publishBundle(const PublishRequest& request, const SigningKey& key, const PublishSteps& steps = {});

}  // namespace tarnwick::publish
