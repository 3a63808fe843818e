#pragma once
#include <cstdint>
#include <system_error>

#include "platform/directory.hpp"

namespace tarnwick::platform {

// Bytes that this user may still write on the file system holding `directory`.
[[nodiscard]] std::int64_t availableBytes(const Directory& directory);

// Whether files in `directory` can be cloned copy-on-write, sharing their data with the
// original until either is changed (Btrfs, XFS; not ext4 or tmpfs). Asked with two unnamed
// temporary files, so nothing is left behind.
[[nodiscard]] bool clonesShareSpace(const Directory& directory);

// Whether a failure is a full disk or an exhausted quota.
[[nodiscard]] bool isOutOfSpace(const std::system_error& failure);

}  // namespace tarnwick::platform
