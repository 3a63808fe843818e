/*
 * Starts and inspects application processes through posix_spawn and /proc. openApplication and
 * runToCompletion both build an argument list whose first entry is the program's path, and an
 * environment in which each given "NAME=value" entry takes the place of any inherited variable of
 * that name. openApplication puts the child in a session of its own and returns without waiting;
 * runToCompletion waits and turns the wait status into a number. runningApplicationBundles reads
 * each process's executable link and reduces it to a bundle in standardizedBundle's form, so that
 * results compare equal to paths passed through the same function.
 */
#include "platform/applications.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include <stdexcept>
#include <system_error>

#include "platform/bundle.hpp"
#include "platform/info_plist.hpp"

extern char** environ;

namespace tarnwick::platform {

namespace {

// The executable name must name a file directly inside Contents/MacOS.
bool isPlainName(const std::string& name) {
    // Rejecting "/" also rejects names such as "../x" that would lead out of Contents/MacOS.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The entry's name, up to its "=".
std::string_view variableName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Only names are compared: "PATH=/a" replaces "PATH=/b". An entry without "=" is compared whole,
// because find gives npos and substr then keeps everything.
bool isReplaced(std::string_view entry, const std::vector<const char*>& environment) {
    for (const char* replacement : environment)
        if (variableName(entry) == variableName(replacement)) return true;
    return false;
}

// This process's environment with `environment`'s entries in place of the variables they
// name. posix_spawn takes non-const pointers but only reads through them.
std::vector<char*> environmentWith(const std::vector<const char*>& environment) {
    // The pointers borrow environ's strings and the caller's, so both must stay alive and
    // unchanged until posix_spawn returns.
    std::vector<char*> pointers;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!isReplaced(*entry, environment)) pointers.push_back(*entry);
    // Replacements go after the inherited entries; a name listed twice in `environment` is passed
    // twice.
    for (const char* entry : environment) pointers.push_back(const_cast<char*>(entry));
    pointers.push_back(nullptr);
    return pointers;
}

// The program's path followed by `arguments`, as posix_spawn takes them; `argv` owns the text.
std::vector<char*> argumentPointers(std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    // The pointers point into argv's strings, so argv must not grow or change until the spawn is
    // done.
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return pointers;
}

class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        // The child starts a new session, detached from this process's terminal and process group.
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

}  // namespace

void openApplication(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                     const std::vector<const char*>& environment) {
    const auto name = bundleExecutable(bundle);
    if (!name || !isPlainName(*name))
        throw std::runtime_error("The application at " + bundle.string() + " has no executable to open.");
    const std::filesystem::path executable = bundle / "Contents" / "MacOS" / *name;

    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<char*> argvPointers = argumentPointers(argv);
    const std::vector<char*> envPointers = environmentWith(environment);

    const SpawnAttributes attributes;
    pid_t child = 0;
    // posix_spawn, not posix_spawnp: the path is used as given, with no PATH search. It returns
    // the error number itself rather than setting errno.
    const int failed = ::posix_spawn(&child, executable.c_str(), nullptr, attributes.get(), argvPointers.data(),
                                     envPointers.data());
    if (failed != 0) throw std::system_error(failed, std::system_category());
}

int runToCompletion(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                    const std::vector<const char*>& environment) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<char*> argvPointers = argumentPointers(argv);
    const std::vector<char*> envPointers = environmentWith(environment);
    pid_t child = 0;
    const int failed =
        ::posix_spawn(&child, executable.c_str(), nullptr, nullptr, argvPointers.data(), envPointers.data());
    if (failed != 0) throw std::system_error(failed, std::system_category());
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child's status is still collected.
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) throw std::system_error(errno, std::system_category());
    // A child killed by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

std::filesystem::path standardizedBundle(const std::filesystem::path& bundle) {
    std::error_code ignored;
    // Only the existing prefix is resolved. When resolving fails the result is empty, and the
    // given path is only normalised lexically.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(bundle, ignored);
    return resolved.empty() ? bundle.lexically_normal() : resolved;
}

std::set<std::filesystem::path> runningApplicationBundles() {
    // What /proc shows for an executable that was removed or replaced while it runs.
    constexpr std::string_view removedSuffix = " (deleted)";
    std::set<std::filesystem::path> bundles;
    std::error_code error;
    // Any error while listing /proc ends the scan and keeps what was found so far.
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        // Only all-digit names are processes, so entries such as "self" are skipped.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        std::string executable = std::filesystem::read_symlink(it->path() / "exe", unreadable).string();
        // The link of another user's process cannot be read, so that process is skipped.
        if (unreadable) continue;
        // An executable replaced on disk still maps to the bundle path it was started from.
        if (executable.ends_with(removedSuffix)) executable.resize(executable.size() - removedSuffix.size());
        if (const auto bundle = bundleOfExecutable(executable)) bundles.insert(standardizedBundle(*bundle));
    }
    return bundles;
}

}  // namespace tarnwick::platform
