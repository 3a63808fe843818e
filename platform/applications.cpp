#include "platform/applications.hpp"

#include <spawn.h>

#include <stdexcept>
#include <system_error>

#include "platform/info_plist.hpp"

extern char** environ;

namespace tarnwick::platform {

namespace {

// The executable name must name a file directly inside Contents/MacOS.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool isReplaced(std::string_view entry, const std::vector<std::pair<std::string, std::string>>& environment) {
    for (const auto& [name, value] : environment)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    return false;
}

class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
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
                     const std::vector<std::pair<std::string, std::string>>& environment) {
    const auto name = bundleExecutable(bundle);
    if (!name || !isPlainName(*name))
        throw std::runtime_error("The application at " + bundle.string() + " has no executable to open.");
    const std::filesystem::path executable = bundle / "Contents" / "MacOS" / *name;

    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!isReplaced(*entry, environment)) envp.emplace_back(*entry);
    for (const auto& [variable, value] : environment) envp.push_back(variable + "=" + value);

    std::vector<char*> argvPointers;
    for (std::string& argument : argv) argvPointers.push_back(argument.data());
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (std::string& entry : envp) envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);

    const SpawnAttributes attributes;
    pid_t child = 0;
    const int failed = ::posix_spawn(&child, executable.c_str(), nullptr, attributes.get(), argvPointers.data(),
                                     envPointers.data());
    for (std::string& entry : envp) std::fill(entry.begin(), entry.end(), '\0');  // may hold a secret
    if (failed != 0) throw std::system_error(failed, std::system_category());
}

}  // namespace tarnwick::platform
