#pragma once
#include "platform/directory.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick {

// The installation lock (v2/update.lock, flock exclusive, never waiting): held as long as
// the returned descriptor stays open.
platform::UniqueFd lockInstallation(const platform::Directory& root);

}  // namespace tarnwick
