/*
 * Answers three questions about the volume under an open directory: how many bytes the caller may
 * still write, whether copy-on-write cloning works there, and whether an error means space ran
 * out.
 */
#include "platform/disk_space.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "platform/clone.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

namespace {

constexpr mode_t probeMode = 0600;

UniqueFd unnamedFileIn(const Directory& directory) {
    return UniqueFd(::openat(directory.descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, probeMode));
}

}  // namespace

std::int64_t availableBytes(const Directory& directory) {
    struct statvfs volume {};
    if (::fstatvfs(directory.descriptor(), &volume) != 0) throwErrno();
    // f_bavail counts blocks free to unprivileged users in f_frsize units, e.g. 1000 blocks of
    // 4096 bytes gives 4,096,000.
    return static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
}

bool clonesShareSpace(const Directory& directory) {
    const UniqueFd source = unnamedFileIn(directory);
    const UniqueFd destination = unnamedFileIn(directory);
    // False when either unnamed file cannot be opened or the clone fails.
    return source && destination && cloneInto(destination.get(), source.get());
}

bool isOutOfSpace(const std::system_error& failure) {
    const std::error_condition condition = failure.code().default_error_condition();
    return condition == std::errc::no_space_on_device || condition == std::error_condition(EDQUOT, std::generic_category());
}

}  // namespace tarnwick::platform
