#pragma once

// The file modes a signed build may carry: a file is 0755 when its publisher's copy had any
// execute bit and 0644 otherwise, and every directory is 0755. The manifest's rules, the
// publisher, the installed check and both tree digests decide by the same bits.
namespace tarnwick::wire {

inline constexpr unsigned executableMode = 0755;
inline constexpr unsigned regularMode = 0644;
inline constexpr unsigned directoryMode = 0755;
inline constexpr unsigned anyExecuteBit = 0111;

constexpr bool isExecutable(unsigned mode) noexcept { return (mode & anyExecuteBit) != 0; }
constexpr unsigned normalisedMode(unsigned mode) noexcept { return isExecutable(mode) ? executableMode : regularMode; }

}  // namespace tarnwick::wire
