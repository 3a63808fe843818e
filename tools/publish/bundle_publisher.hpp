#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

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

// Writes <bundle>/Contents/_CodeSignature/CodeSeal: an envelope signed with the seal key
// whose payload names the bundle's tree digest. Returns that digest.
std::string sealBundle(const std::filesystem::path& bundle, const SigningKey& sealKey);

// The manifest as compact JSON, keys in the launcher's documented order.
std::string manifestPayload(const PatchManifest& manifest);

// The bundle as a manifest would list it (files cut into content-defined chunks), without
// storing anything; version, sequence and revision are left empty.
PatchManifest describeBundle(const std::filesystem::path& bundle);

// Cuts every file of the bundle into content-defined chunks (one read per file), stores the
// chunk objects, and writes the signed manifest after the launcher's own layout check.
PublishSummary publishBundle(const PublishRequest& request, const SigningKey& key);

}  // namespace tarnwick::publish
