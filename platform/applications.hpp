#pragma once
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tarnwick::platform {

// Starts a new instance of the application bundle: <bundle>/Contents/MacOS/<CFBundleExecutable>
// as a new process in a session of its own, with `arguments` and this process's environment
// plus `environment`: "NAME=value" entries, each replacing a variable of the same name. The
// entries are handed to the new process as they are and never copied here (one may hold a
// secret). Returns once the process has started; throws the platform's error when it cannot.
void openApplication(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                     const std::vector<const char*>& environment);

// Runs `executable` with `arguments` as a child that shares this process's standard streams,
// with this process's environment plus `environment` (as for openApplication), waits for it
// and returns its exit status (128 + the signal's number for a child ended by a signal).
// Throws the platform's error when it cannot be started.
int runToCompletion(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                    const std::vector<const char*>& environment);

// The bundles of the applications running now: for every process whose executable lies in
// <bundle>/Contents/MacOS/, the bundle in the form standardizedBundle gives. Processes of
// other users, which cannot be examined, are not listed.
std::set<std::filesystem::path> runningApplicationBundles();

// The form bundle locations are compared in: absolute, with links and "." and ".."
// resolved as far as the path exists.
std::filesystem::path standardizedBundle(const std::filesystem::path& bundle);

}  // namespace tarnwick::platform
