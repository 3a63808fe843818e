#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace tarnwick {

// The phases of an update pass that a benchmark times. While chunks download, the pass's
// thread waits for bodies (receive) and hashes them, so those two add up to the download's
// wall time, while one thread beside it stores them (cache write) and another assembles the
// staged bundle behind them; the assembly phase is only what is left of it once the download
// has ended. Everything else runs on the pass's thread one phase at a time.
enum class PassPhase {
    manifest,        // fetching and verifying the offered manifest, reconciling the records
    installedCheck,  // verifying the installed copy in place
    reusePlan,       // choosing sources and finding chunks on disk
    receive,         // waiting for chunk bodies from the network
    hash,            // checking each body's size and digest
    cacheWrite,      // storing bodies in the object cache
    assemblyCopy,    // building the staged bundle, after the download
    stagedCheck,     // verifying the staged bundle in full
    exchange,        // putting it in place, writing records, pruning
};

inline constexpr std::size_t passPhaseCount = 9;

// Wall time per phase of one pass. Each phase is added to by one thread only (the cache
// write by the thread that stores objects, every other by the pass's thread), and read once
// the pass has returned.
class PassProfile {
public:
    using Duration = std::chrono::steady_clock::duration;

    void add(PassPhase phase, Duration spent) noexcept { spent_[static_cast<std::size_t>(phase)] += spent; }
    [[nodiscard]] Duration spent(PassPhase phase) const noexcept { return spent_[static_cast<std::size_t>(phase)]; }
    static std::string_view name(PassPhase phase) noexcept;

private:
    std::array<Duration, passPhaseCount> spent_{};
};

// Adds the time from its creation to its end to `phase` of `profile`, when there is one.
class PhaseTimer {
public:
    PhaseTimer(PassProfile* profile, PassPhase phase) noexcept
        : profile_(profile), phase_(phase), started_(std::chrono::steady_clock::now()) {}
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;
    ~PhaseTimer() {
        if (profile_ != nullptr) profile_->add(phase_, std::chrono::steady_clock::now() - started_);
    }

private:
    PassProfile* profile_;
    PassPhase phase_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace tarnwick
