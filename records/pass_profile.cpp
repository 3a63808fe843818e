/*
 * Gives each pass phase the label a benchmark report prints for it; the first and last labels also
 * name the record work those phases include.
 */
#include "records/pass_profile.hpp"

namespace tarnwick {

std::string_view PassProfile::name(PassPhase phase) noexcept {
    switch (phase) {
        case PassPhase::manifest: return "manifest and records";
        case PassPhase::installedCheck: return "installed check";
        case PassPhase::reusePlan: return "reuse plan";
        case PassPhase::receive: return "receive";
        case PassPhase::hash: return "hash";
        case PassPhase::cacheWrite: return "cache write";
        case PassPhase::assemblyCopy: return "assembly copy";
        case PassPhase::stagedCheck: return "staged check";
        case PassPhase::exchange: return "exchange and records";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "other";
}

}  // namespace tarnwick
