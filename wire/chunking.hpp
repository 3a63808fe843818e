#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>


namespace tarnwick {

// The content-defined chunk rule shared with the publisher: a chunk ends just after the
// first marker "{" "9" <byte 0x00-0x1f> whose "{" lies at or after searchStart; a window
// without one is a single chunk.
struct ChunkRule {
    static constexpr std::size_t searchStart = 262'144;
    static constexpr std::size_t window = 2'097'152;
};

// Length of the first chunk at the start of `window` (at most ChunkRule::window bytes).
std::size_t boundary(std::span<const std::uint8_t> window) noexcept;

// One content-defined chunk of a file, valid until the next call to ContentChunker::nextRun.
struct CutChunk {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> bytes;
};

// Cuts a whole file into content-defined chunks reading every byte once: it keeps a buffer
// of several windows and hands out all the chunks it holds as one contiguous run, so the
// caller can hash the run and its chunks side by side.
class ContentChunker {
public:
    // `descriptor` is an open regular file that outlives the chunker; it is read with pread.
    explicit ContentChunker(int descriptor, std::size_t bufferBytes = 4 * ChunkRule::window);

    // The next run of consecutive chunks; empty at end of file.
    std::span<const CutChunk> nextRun();
    // The bytes that the last run covers, from its first chunk's start to its last one's end.
    [[nodiscard]] std::span<const std::uint8_t> runBytes() const noexcept { return runBytes_; }

private:
    void refill();

    int descriptor_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0;  // first byte not yet handed out
    std::size_t end_ = 0;    // one past the last byte read
    std::uint64_t bufferOffset_ = 0;  // file offset of buffer_[0]
    bool endOfFile_ = false;
    std::vector<CutChunk> run_;
    std::span<const std::uint8_t> runBytes_;
};

}  // namespace tarnwick
