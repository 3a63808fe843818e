#include "tools/publish/progress.hpp"

#include <unistd.h>

#include <iostream>
#include <memory>

#include "platform/byte_count.hpp"
#include "records/printable.hpp"

namespace tarnwick::publish {

namespace {

constexpr std::int64_t steps = 100;  // redrawn at each whole percent, not at every chunk run

struct LineState {
    std::string label;
    std::int64_t shownStep = -1;
};

}  // namespace

ProgressDisplay progressOnStandardError() {
    return ::isatty(STDERR_FILENO) == 1 ? ProgressDisplay::terminal : ProgressDisplay::none;
}

ReadProgress progressLine(ProgressDisplay display, const std::string& label) {
    if (display == ProgressDisplay::none) return {};
    auto state = std::make_shared<LineState>(LineState{printableName(label), -1});
    return [state](std::int64_t done, std::int64_t total) {
        const std::int64_t step = total > 0 ? done * steps / total : steps;
        if (step == state->shownStep) return;
        state->shownStep = step;
        // Carriage return and "erase to the end of the line": the line is redrawn in place.
        std::cerr << "\r\x1B[K" << state->label << ": " << platform::fileStyleByteCount(done) << " of "
                  << platform::fileStyleByteCount(total) << (step == steps ? "\n" : "") << std::flush;
    };
}

}  // namespace tarnwick::publish
