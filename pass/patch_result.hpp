#pragma once
#include <cstdint>
#include <filesystem>
#include <variant>

namespace tarnwick {

// The verified game an update pass leaves behind.
struct InstalledGame {
    std::filesystem::path url;     // v2/releases/<identity>/Tarnwick.app below the resolved root
    std::int64_t sequence = 0;
    std::int64_t downloaded = 0;   // bytes fetched in this pass
    std::int64_t reused = 0;       // the build's total bytes less what was fetched
};

// A staged, verified launcher of the revision the offered build needs.
struct NewerLauncher {
    std::filesystem::path bundle;
};

using PatchResult = std::variant<NewerLauncher, InstalledGame>;

}  // namespace tarnwick
