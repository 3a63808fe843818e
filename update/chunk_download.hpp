#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "net/transfer.hpp"
#include "platform/directory.hpp"
#include "records/manifest.hpp"
#include "records/pass_profile.hpp"
#include "records/patch_progress.hpp"
#include "wire/update_host.hpp"

namespace tarnwick {

inline constexpr int downloadWorkers = wire::requestsAtOnce;
inline constexpr const char* downloadingText = "Downloading updated files\u2026";

// Told on the calling thread, as each chunk lies verified in the cache under its digest.
using ChunkStored = std::function<void(const PatchChunk& chunk)>;

// The URL of a chunk object below the update root: objects/<2 digits>/<digest>.bin.
std::string chunkObjectUrl(const std::string& channel, const std::string& digest);

// Fetches the chunks (at most six requests in flight on the transfer, started in list order)
// into the object cache, each verified against its signed size and digest and stored
// atomically under its digest directly in the open cache directory. The calling thread
// verifies and stores while the transfer's thread receives.
// Only the fetch is retried, twice (after 0.4 s and 0.8 s), and only for transport errors
// and transient statuses: a PatchError, a wrong body or a store that fails is final. On
// the first failure no further chunk is started, paused ones give up, requests in flight
// run to their end and are still stored, and the call fails with that error once all have
// ended. Returns the bytes downloaded. `profile`, when given, gets the time spent waiting
// for bodies, hashing them and storing them; `stored`, when given, hears of each chunk as
// soon as it can be read from the cache.
std::int64_t downloadMissing(const std::vector<PatchChunk>& chunks, net::Transfer& http, const platform::Directory& cache,
                             const std::string& channel, const ProgressCallback& status,
                             PassProfile* profile = nullptr, const ChunkStored& stored = {});

}  // namespace tarnwick
