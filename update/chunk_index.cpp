#include "update/chunk_index.hpp"

#include <vector>

#include "records/digest.hpp"
#include "tree/file_nodes.hpp"
#include "update/chunking.hpp"

namespace tarnwick {

namespace {

constexpr std::int64_t largestIndexedFile = 12'000'000'000;

void indexAlongChunkList(const FileAt& url, const FileHandle& handle, const PatchFile& info,
                         const WantedChunks& wanted, FoundSlices& into) {
    std::vector<std::uint8_t> buffer;
    std::uint64_t offset = 0;
    for (const PatchChunk& chunk : info.chunks) {
        if (wanted.contains(chunk.sha256) && !into.contains(chunk.sha256)) {
            buffer.resize(static_cast<std::size_t>(chunk.bytes));
            const std::size_t got = readSliceInto(handle, offset, buffer);
            if (got == buffer.size() && patchDigest(std::span(buffer.data(), got)) == chunk.sha256)
                into.emplace(chunk.sha256, Slice{url, offset});
        }
        offset += static_cast<std::uint64_t>(chunk.bytes);
    }
}

void indexByContent(const FileAt& url, const FileHandle& handle, std::int64_t size,
                    const WantedChunks& wanted, FoundSlices& into) {
    ContentChunker chunker(handle);
    for (auto run = chunker.nextRun(); !run.empty() && into.size() < wanted.size(); run = chunker.nextRun()) {
        for (const CutChunk& chunk : run) {
            if (chunk.offset >= static_cast<std::uint64_t>(size) || into.size() >= wanted.size()) return;
            const std::string digest = patchDigest(chunk.bytes);
            const auto found = wanted.find(digest);
            if (found != wanted.end() && found->second == static_cast<std::int64_t>(chunk.bytes.size()))
                into.try_emplace(digest, Slice{url, chunk.offset});
        }
    }
}

}  // namespace

void indexFile(const FileAt& url, const PatchFile* info, const WantedChunks& wanted, FoundSlices& into) {
    const auto file = node(*url.root, url.path);
    if (!file || file->size < 1 || file->size > largestIndexedFile) return;
    const FileHandle handle = openRegular(url);
    if (info != nullptr && info->bytes == file->size) {
        indexAlongChunkList(url, handle, *info, wanted, into);
    } else if (into.size() < wanted.size()) {
        indexByContent(url, handle, file->size, wanted, into);
    }
}

}  // namespace tarnwick
