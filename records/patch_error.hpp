#pragma once
#include <stdexcept>
#include <string>

namespace tarnwick {

// A condition the launcher itself decides (a wrong digest, size, mode, a refused record or
// response). It carries exactly one user-facing message, shown as is. Failures of the
// platform or of a library are never turned into a PatchError; they keep their own text.
class PatchError : public std::runtime_error {
public:
    explicit PatchError(const char* message) : std::runtime_error(message) {}
    explicit PatchError(const std::string& message) : std::runtime_error(message) {}
    [[nodiscard]] std::string errorDescription() const { return what(); }
};

}  // namespace tarnwick
