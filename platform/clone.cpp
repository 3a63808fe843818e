#include "platform/clone.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

bool cloneFile(const std::filesystem::path& source, const std::filesystem::path& destination) noexcept {
    const UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from) return false;
    UniqueFd to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) return false;
    if (::ioctl(to.get(), FICLONE, from.get()) == 0) return true;
    to.reset();
    ::unlink(destination.c_str());
    return false;
}

}  // namespace tarnwick::platform
