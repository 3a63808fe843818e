// One update pass run as the launcher runs it (the same updateGame), with the time of each
// phase printed as seconds and as a share of the pass: the profile that bench/update_pass.sh
// shows beside its timings, so the next change starts from where the time goes.
// Usage: pass_profile ROOT UPDATE-ROOT-URL CA-PEM UPDATE-KEY SEAL-KEY REVISION
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "records/pass_profile.hpp"
#include "pass/update_game.hpp"
#include "platform/memory.hpp"

namespace {

std::string fileText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr tarnwick::PassPhase phases[] = {
    tarnwick::PassPhase::manifest,     tarnwick::PassPhase::installedCheck, tarnwick::PassPhase::reusePlan,
    tarnwick::PassPhase::receive,      tarnwick::PassPhase::hash,           tarnwick::PassPhase::cacheWrite,
    tarnwick::PassPhase::assemblyCopy, tarnwick::PassPhase::stagedCheck,    tarnwick::PassPhase::exchange,
};

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    if (argc != 7) {
        std::fprintf(stderr, "usage: pass_profile ROOT UPDATE-ROOT-URL CA-PEM UPDATE-KEY SEAL-KEY REVISION\n");
        return 2;
    }
    platform::reuseFreedMemory();  // as the launcher's entry point does
    PassProfile profile;
    UpdateSettings settings{argv[2], net::TransferOptions{{}, fileText(argv[3])}, argv[4], argv[5], argv[6],
                            Handover::forbidden, &profile};
    const auto started = std::chrono::steady_clock::now();
    try {
        updateGame(argv[1], [](const PatchProgress&) {}, settings);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    const std::chrono::duration<double> pass = std::chrono::steady_clock::now() - started;
    double accounted = 0;
    for (const PassPhase phase : phases) {
        const std::chrono::duration<double> spent = profile.spent(phase);
        accounted += spent.count();
        if (spent.count() > 0)
            std::printf("%-22s %7.3f s %5.1f%%\n", std::string(PassProfile::name(phase)).c_str(), spent.count(),
                        100 * spent.count() / pass.count());
    }
    std::printf("%-22s %7.3f s %5.1f%%\n", "other", pass.count() - accounted,
                100 * (pass.count() - accounted) / pass.count());
    std::printf("%-22s %7.3f s\n", "whole pass", pass.count());
}
