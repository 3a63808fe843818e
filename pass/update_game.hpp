#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "net/transfer.hpp"
#include "pass/patch_result.hpp"
#include "records/pass_profile.hpp"
#include "records/patch_progress.hpp"
#include "selfupdate/launcher_update.hpp"

namespace tarnwick {

// What one pass talks to and trusts. The launcher always uses launcherDefaults(): the
// update root on the build's host, its own keys and its own revision; tests point a pass at
// their own server and keys.
struct UpdateSettings {
    std::string channel;                                  // the update root, ending in "/"
    net::TransferOptions transfer;
    std::optional<std::filesystem::path> updateKey;       // verifies every signed record (read once per pass)
    std::optional<std::filesystem::path> sealKey;         // verifies every bundle's seal (read once per pass)
    std::optional<std::string> launcherRevision;          // the running launcher's own
    Handover handover = Handover::allowed;                // forbidden in a launcher started by a handover
    PassProfile* profile = nullptr;                       // where a benchmark wants the phases timed

    static UpdateSettings launcherDefaults();
};

// One update pass over the installation root (resolved once, so it may be a link): lock,
// fetch and verify the offered manifest, refuse an older or conflicting build and remember
// the highest one accepted, let a newer launcher take over when the build needs one, and
// otherwise make sure a verified copy of exactly the offered build is installed (verified
// in place; or rebuilt from chunks on disk and downloads, verified in full and swapped in
// atomically), then record and prune. Progress goes to `status`.
PatchResult updateGame(const std::filesystem::path& installationRoot, const ProgressCallback& status,
                       const UpdateSettings& settings = UpdateSettings::launcherDefaults());

}  // namespace tarnwick
