#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace tarnwick {

// One progress report: the status line, and bytes done of a total (0 and 0 for a phase
// without a measure).
struct PatchProgress {
    std::string text;
    std::int64_t completed = 0;
    std::int64_t total = 0;
};

using ProgressCallback = std::function<void(const PatchProgress&)>;

}  // namespace tarnwick
