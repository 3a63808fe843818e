#pragma once
#include <filesystem>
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

}  // namespace tarnwick::platform
