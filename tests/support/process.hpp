#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::test {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to completion with the given arguments, capturing both output streams.
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {});

}  // namespace tarnwick::test
