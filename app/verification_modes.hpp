#pragma once
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::app {

// One byte past the manifest envelope limit, so an oversized file reaches the reader too
// long and is refused there instead of being cut to an acceptable length.
inline constexpr std::size_t recordReadLimit = 33'554'433;

// Runs "--verify-manifest", "--verify-release" or "--verify-patch" (args[0]); prints one
// line and returns the process status (0 or 1).
int runVerificationMode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The archive must have exactly the signed size and digest.
void checkRelease(std::span<const std::uint8_t> record, const std::filesystem::path& archive);
// The exported game bundle must be exactly what the manifest describes (publisher form).
void checkBundle(std::span<const std::uint8_t> manifest, const std::filesystem::path& bundle);

}  // namespace tarnwick::app
