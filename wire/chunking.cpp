#include "wire/chunking.hpp"

#include <algorithm>
#include <cstring>

#include "platform/files.hpp"

namespace tarnwick {

namespace {

constexpr std::uint8_t markerOpen = 0x7B;   // "{"
constexpr std::uint8_t markerNine = 0x39;   // "9"
constexpr std::uint8_t markerLastMax = 0x1F;
// Below this a window cannot hold a marker at or after the search start, so it is one chunk.
constexpr std::size_t smallestSearchedWindow = ChunkRule::searchStart + 3;

}  // namespace

std::size_t boundary(std::span<const std::uint8_t> window) noexcept {
    const std::size_t n = window.size();
    if (n < smallestSearchedWindow) return n;
    const std::uint8_t* const data = window.data();
    // A "{" counts only when the two bytes after it lie inside the window.
    const std::uint8_t* cursor = data + ChunkRule::searchStart;
    const std::uint8_t* const searchEnd = data + n - 2;
    while (cursor < searchEnd) {
        const auto* open = static_cast<const std::uint8_t*>(
            std::memchr(cursor, markerOpen, static_cast<std::size_t>(searchEnd - cursor)));
        if (open == nullptr) break;
        if (open[1] == markerNine && open[2] <= markerLastMax) return static_cast<std::size_t>(open - data) + 3;
        cursor = open + 1;
    }
    return n;
}

ContentChunker::ContentChunker(int descriptor, std::size_t bufferBytes)
    : descriptor_(descriptor), buffer_(new std::uint8_t[std::max(bufferBytes, 2 * ChunkRule::window)]),
      capacity_(std::max(bufferBytes, 2 * ChunkRule::window)) {}

void ContentChunker::refill() {
    // Keep the unconsumed tail (less than a window) and top the buffer up behind it.
    const std::size_t tail = end_ - begin_;
    if (begin_ > 0 && tail > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, tail);
    bufferOffset_ += begin_;
    begin_ = 0;
    end_ = tail;
    if (endOfFile_) return;
    const std::size_t wanted = capacity_ - end_;
    const std::size_t got =
        platform::readAt(descriptor_, bufferOffset_ + end_, std::span<std::uint8_t>(buffer_.get() + end_, wanted));
    end_ += got;
    endOfFile_ = got < wanted;  // readAt only stops short at end of file
}

std::span<const CutChunk> ContentChunker::nextRun() {
    run_.clear();
    if (end_ - begin_ < ChunkRule::window && !endOfFile_) refill();
    const std::size_t runStart = begin_;
    // Cut while a full window is buffered, or everything that is left once the file has ended.
    while (begin_ < end_ && (end_ - begin_ >= ChunkRule::window || endOfFile_)) {
        const std::size_t available = std::min(end_ - begin_, ChunkRule::window);
        const std::size_t length = boundary(std::span<const std::uint8_t>(buffer_.get() + begin_, available));
        run_.push_back({bufferOffset_ + begin_, std::span<const std::uint8_t>(buffer_.get() + begin_, length)});
        begin_ += length;
    }
    runBytes_ = std::span<const std::uint8_t>(buffer_.get() + runStart, begin_ - runStart);
    return run_;
}

}  // namespace tarnwick
