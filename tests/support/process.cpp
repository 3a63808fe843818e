/*
 * Runs child programs for the tests with posix_spawn. Standard input comes from /dev/null, and
 * both output streams go to files in a temporary capture directory, which are read back once the
 * child is reaped. All three entry points share start and reap. runProcess waits without a limit.
 * runProcessWithin waits on a pidfd until a deadline and kills the child once it passes.
 * BackgroundProcess starts the child at construction and reaps it in finish(), or kills and reaps
 * it in its destructor.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/temporary_directory.hpp"
#include "platform/unique_fd.hpp"

// posix_spawn takes an explicit environment, so the inherited variables must be read from here and
// passed on.
extern char** environ;

namespace tarnwick::test {

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the program with its output captured in `capture`; standard input is /dev/null.
pid_t start(const platform::TemporaryDirectory& capture, const std::filesystem::path& program,
            const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    const std::string outPath = capture / "out";
    const std::string errPath = capture / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child before the program starts. Reading standard input
    // therefore gives the child end of file instead of the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argvStrings{program.string()};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argvStrings, which is not changed again, so they stay valid until
    // posix_spawn has copied them.
    for (std::string& arg : argvStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The caller's variables come first so that they win over inherited ones of the same name.
    std::vector<std::string> envStrings(environment.begin(), environment.end());
    for (char** entry = environ; *entry != nullptr; ++entry) envStrings.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn reports failure through its return value, not errno. The file actions are
    // released before the throw, so neither path leaks them.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("could not start " + program.string());
    return pid;
}

// Reaps the child and collects what it wrote.
ProcessResult reap(const platform::TemporaryDirectory& capture, const std::filesystem::path& program, pid_t pid) {
    int wait = 0;
    // A wait interrupted by a signal is retried; any other failure leaves the child unreaped and
    // throws.
    while (::waitpid(pid, &wait, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("could not wait for " + program.string());
    }
    ProcessResult result;
    // A normal exit(3) gives 3; a child killed by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    result.out = slurp(capture / "out");
    result.err = slurp(capture / "err");
    return result;
}

}  // namespace

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment) {
    // The capture directory lives only for this call, which is long enough for reap to read the
    // out and err files it holds.
    const platform::TemporaryDirectory capture("tarnwick-capture");
    return reap(capture, program, start(capture, program, args, environment));
}

ProcessResult runProcessWithin(std::chrono::seconds limit, const std::filesystem::path& program,
                               const std::vector<std::string>& args) {
    const platform::TemporaryDirectory capture("tarnwick-capture");
    const pid_t pid = start(capture, program, args, {});
    // The pidfd becomes readable when the child ends. If it cannot be opened, the child is killed
    // and reaped before throwing, so no zombie is left behind.
    const platform::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!ended) {
        ::kill(pid, SIGKILL);
        (void)reap(capture, program, pid);
        throw std::runtime_error("could not watch " + program.string());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The remaining time is recomputed on every pass, so an interrupted poll does not extend
        // the limit. With 5 s allowed and an interruption after 2 s, the next poll waits about
        // 3000 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd event{ended.get(), POLLIN, 0};
        const int ready = ::poll(&event, 1, static_cast<int>(left.count()));
        // A readable pidfd means the child has ended, so reap's waitpid returns at once.
        if (ready > 0) return reap(capture, program, pid);
        if (ready < 0 && errno != EINTR) break;
    }
    ::syscall(SYS_pidfd_send_signal, ended.get(), SIGKILL, nullptr, 0);
    ProcessResult result = reap(capture, program, pid);
    result.ending = ProcessResult::Ending::killedAtDeadline;
    return result;
}

// capture_ is declared before program_ and pid_, so it already exists when start uses it in this
// initializer.
BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args)
    : program_(program), pid_(start(capture_, program, args, {})) {}

BackgroundProcess::~BackgroundProcess() {
    // A pid of -1 means finish() has already reaped the child; otherwise the child is killed and
    // reaped, and whatever it wrote is discarded.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

ProcessResult BackgroundProcess::finish() {
    if (pid_ <= 0) throw std::logic_error(program_.string() + " was already finished");
    // pid_ is cleared before reaping, so even if reap throws, the destructor does not kill or wait
    // again.
    const pid_t pid = std::exchange(pid_, -1);
    return reap(capture_, program_, pid);
}

}  // namespace tarnwick::test
