#include "update/chunk_index.hpp"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "records/digest.hpp"
#include "tree/file_nodes.hpp"
#include "wire/chunking.hpp"

namespace tarnwick {

namespace {

constexpr std::int64_t largestIndexedFile = 12'000'000'000;

// Below this many bytes to check, a second thread costs more than it saves.
constexpr std::int64_t parallelCheckBytes = 16 << 20;

// A wanted chunk at its listed place, and whether the bytes there hash to it. `digest` is
// the wanted map's key: the source's manifest may go before the plan does.
struct Candidate {
    const PatchChunk* chunk = nullptr;
    DigestView digest;
    std::uint64_t offset = 0;
    bool matches = false;
};

// Checks every `step`-th candidate from `first` on; stops at the first read failure and
// returns its index and error (the candidates before it are settled).
std::pair<std::size_t, std::exception_ptr> checkCandidates(const FileHandle& handle, std::vector<Candidate>& candidates,
                                                           std::size_t first, std::size_t step) {
    std::vector<std::uint8_t> buffer;
    for (std::size_t i = first; i < candidates.size(); i += step) {
        Candidate& candidate = candidates[i];
        try {
            buffer.resize(static_cast<std::size_t>(candidate.chunk->bytes));
            const std::size_t got = readSliceInto(handle, candidate.offset, buffer);
            candidate.matches = got == buffer.size() && candidate.chunk->sha256 == sha256Of(std::span(buffer.data(), got));
        } catch (...) {
            return {i, std::current_exception()};
        }
    }
    return {candidates.size(), nullptr};
}

// Along the known list, the wanted chunks are read and hashed (on two cores when there is
// much to check), then recorded in list order, so the first match of a digest stays.
void indexAlongChunkList(const FileAt& file, const FileHandle& handle, const PatchFile& info,
                         const WantedChunks& wanted, FoundSlices& into) {
    std::vector<Candidate> candidates;
    std::int64_t bytesToCheck = 0;
    std::uint64_t offset = 0;
    for (const PatchChunk& chunk : info.chunks) {
        const auto want = wanted.find(chunk.sha256);
        if (want != wanted.end() && !into.contains(chunk.sha256)) {
            candidates.push_back({&chunk, want->first, offset});
            bytesToCheck += chunk.bytes;
        }
        offset += static_cast<std::uint64_t>(chunk.bytes);
    }
    std::pair<std::size_t, std::exception_ptr> failed{candidates.size(), nullptr};
    if (bytesToCheck < parallelCheckBytes) {
        failed = checkCandidates(handle, candidates, 0, 1);
    } else {
        std::pair<std::size_t, std::exception_ptr> otherFailed;
        std::thread other([&] { otherFailed = checkCandidates(handle, candidates, 1, 2); });
        failed = checkCandidates(handle, candidates, 0, 2);
        other.join();
        if (otherFailed.first < failed.first) failed = otherFailed;
    }
    // What was settled before the first failure is recorded even when the file then failed.
    for (std::size_t i = 0; i < failed.first; ++i)
        if (candidates[i].matches) into.try_emplace(candidates[i].digest, Slice{file, candidates[i].offset});
    if (failed.second) std::rethrow_exception(failed.second);
}

void indexByContent(const FileAt& file, const FileHandle& handle, std::int64_t size,
                    const WantedChunks& wanted, FoundSlices& into) {
    ContentChunker chunker(handle.descriptor());
    for (auto run = chunker.nextRun(); !run.empty() && into.size() < wanted.size(); run = chunker.nextRun()) {
        for (const CutChunk& chunk : run) {
            if (chunk.offset >= static_cast<std::uint64_t>(size) || into.size() >= wanted.size()) return;
            const Sha256Digest digest = sha256Of(chunk.bytes);
            const auto found = wanted.find(DigestView(digest));
            if (found != wanted.end() && found->second == static_cast<std::int64_t>(chunk.bytes.size()))
                into.try_emplace(found->first, Slice{file, chunk.offset});
        }
    }
}

}  // namespace

void indexFile(const FileAt& file, const PatchFile* info, const WantedChunks& wanted, FoundSlices& into) {
    const auto found = node(*file.root, file.path);
    if (!found || found->size < 1 || found->size > largestIndexedFile) return;
    const FileHandle handle = openRegular(file);
    if (info != nullptr && info->bytes == found->size) {
        indexAlongChunkList(file, handle, *info, wanted, into);
    } else if (into.size() < wanted.size()) {
        indexByContent(file, handle, found->size, wanted, into);
    }
}

}  // namespace tarnwick
