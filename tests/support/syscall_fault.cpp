#include "tests/support/syscall_fault.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>

#include "platform/unique_fd.hpp"

namespace tarnwick::test {

namespace {

[[noreturn]] void failWithErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Sends every call of `number` to the listener this returns, and lets everything else
// through. Applies to the calling thread (and any it starts) only.
platform::UniqueFd holdCallsOf(long number) {
    std::array<sock_filter, 7> filter{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Required of an unprivileged filter; the thread never runs anything set-user-ID.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failWithErrno("no_new_privs");
    platform::UniqueFd listener(
        static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program)));
    if (!listener) failWithErrno("seccomp");
    return listener;
}

// Whether the held call is one `fault` fails: its descriptor's path, as the kernel names it.
bool isFaulted(const SyscallFault& fault, const seccomp_notif& call) {
    const auto descriptor = static_cast<int>(call.data.args[fault.descriptorArgument]);
    if (descriptor < 0) return false;
    const std::string link = "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(descriptor);
    std::array<char, PATH_MAX> path{};
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    return length > 0 && std::string_view(path.data(), static_cast<std::size_t>(length)).ends_with(fault.pathSuffix);
}

// Answers one held call: failed with the fault's error, or let through. True when failed.
bool answer(int listener, const SyscallFault& fault) {
    seccomp_notif call{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return false;  // the caller went away
    const bool failed = isFaulted(fault, call);
    seccomp_notif_resp response{};
    response.id = call.id;
    if (failed) {
        response.error = -fault.error;
    } else {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0 && failed;
}

}  // namespace

int runWithFault(const SyscallFault& fault, const std::function<void()>& work) {
    const platform::UniqueFd finished(::eventfd(0, EFD_CLOEXEC));
    if (!finished) failWithErrno("eventfd");
    std::promise<platform::UniqueFd> listening;
    std::future<platform::UniqueFd> listener = listening.get_future();
    std::exception_ptr thrown;
    std::thread worker([&] {
        try {
            listening.set_value(holdCallsOf(fault.number));
        } catch (const std::system_error&) {
            listening.set_exception(std::current_exception());
            return;
        }
        try {
            work();
        } catch (...) {  // handed to the caller as it is
            thrown = std::current_exception();
        }
        const std::uint64_t done = 1;
        (void)::write(finished.get(), &done, sizeof done);
    });
    int failedCalls = 0;
    try {
        const platform::UniqueFd calls = listener.get();
        std::array<pollfd, 2> watched{{{calls.get(), POLLIN, 0}, {finished.get(), POLLIN, 0}}};
        while (true) {
            if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) failWithErrno("poll");
            if ((watched[0].revents & POLLIN) != 0 && answer(calls.get(), fault)) ++failedCalls;
            if (watched[1].revents != 0) break;
        }
    } catch (const std::system_error&) {
        worker.join();
        throw;
    }
    worker.join();
    if (thrown) std::rethrow_exception(thrown);
    return failedCalls;
}

}  // namespace tarnwick::test
