/*
 * Waits for a condition by blocking on inotify events in one directory and, optionally, on a
 * child's pidfd, testing the condition again after each wakeup until the deadline.
 */
#include "tests/support/wait.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/unique_fd.hpp"

namespace tarnwick::test {

bool waitUntil(const std::function<bool()>& holds, const std::filesystem::path& watched, pid_t process,
               std::chrono::seconds limit) {
    const platform::UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!changes || ::inotify_add_watch(changes.get(), watched.c_str(),
                                        IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB) < 0)
        throw std::runtime_error("cannot watch " + watched.string());
    // Without a process, the descriptor stays invalid and only the inotify descriptor is polled.
    const platform::UniqueFd ended(process > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, process, 0)) : -1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (holds()) return true;  // checked after the watch began, so no change is missed
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd events[2] = {{changes.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        // Only the first entry is polled when no process is watched, so the unused second entry is
        // ignored.
        if (::poll(events, ended ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        // The process has ended, so what it wrote is final; one last check decides the result.
        if (ended && (events[1].revents & POLLIN) != 0) return holds();
        // The descriptor is non-blocking, so this loop empties the pending events and stops; the
        // next poll then blocks until a new change arrives.
        char drained[4096];
        while (::read(changes.get(), drained, sizeof drained) > 0) {
        }
    }
}

}  // namespace tarnwick::test
