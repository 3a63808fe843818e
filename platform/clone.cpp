/*
 * Clones one open file's data into another through the FICLONE ioctl.
 */
#include "platform/clone.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>

namespace tarnwick::platform {

bool cloneInto(int destination, int source) noexcept { return ::ioctl(destination, FICLONE, source) == 0; }

}  // namespace tarnwick::platform
