#pragma once
// Internal to the records library: two independent pieces of work on two cores.
#include <exception>
#include <thread>

namespace tarnwick::detail {

// Runs `background` on a second thread while `foreground` runs on this one and waits for
// both. The foreground's failure wins; the background's is rethrown only if it alone failed.
template <typename Foreground, typename Background>
void sideBySide(Foreground&& foreground, Background&& background) {
    std::exception_ptr backgroundFailure;
    std::thread worker([&] {
        try {
            background();
        } catch (...) {
            backgroundFailure = std::current_exception();
        }
    });
    try {
        foreground();
    } catch (...) {
        worker.join();
        throw;
    }
    worker.join();
    if (backgroundFailure) std::rethrow_exception(backgroundFailure);
}

}  // namespace tarnwick::detail
