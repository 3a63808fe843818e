#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "net/transfer.hpp"
#include "platform/directory.hpp"
#include "records/manifest.hpp"
#include "records/patch_progress.hpp"
#include "wire/update_host.hpp"

namespace tarnwick {

inline constexpr int downloadWorkers = wire::requestsAtOnce;
inline constexpr const char* downloadingText = "Downloading updated files\u2026";

// The URL of a chunk object below the update root: objects/<2 digits>/<digest>.bin.
std::string chunkObjectUrl(const std::string& channel, const std::string& digest);

// Fetches the chunks (at most six at a time, started in list order) into the object cache,
// each verified against its signed size and digest and stored atomically under its digest
// directly in the open cache directory.
// Transient failures are retried twice (after 0.4 s and 0.8 s); a PatchError never is. On
// the first failure no further chunk is started, running ones stop retrying, and the call
// fails with that error once all have ended. Returns the bytes downloaded.
std::int64_t downloadMissing(const std::vector<PatchChunk>& chunks, Transfer& http, const platform::Directory& cache,
                             const std::string& channel, const ProgressCallback& status);

}  // namespace tarnwick
