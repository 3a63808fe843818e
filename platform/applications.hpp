#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::platform {

// Starts a new instance of the application bundle: <bundle>/Contents/MacOS/<CFBundleExecutable>
// as a new process in a session of its own, with `arguments` and this process's environment
// plus `environment` (which replaces variables of the same name). Returns once the process
// has started; throws the platform's error when it cannot be.
void openApplication(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace tarnwick::platform
