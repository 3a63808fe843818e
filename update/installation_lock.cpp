/*
 * Takes the installation's exclusive update lock without waiting, creating the lock file
 * owner-only when missing and refusing a link in its place; the lock holds while the descriptor
 * stays open.
 */
#include "update/installation_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "records/patch_error.hpp"
#include "update/layout.hpp"

namespace tarnwick {

namespace {

constexpr mode_t lockMode = 0600;

}  // namespace

platform::UniqueFd lockInstallation(const platform::Directory& root) {
    platform::UniqueFd fd = root.openFile(layout::lock, O_RDWR | O_CREAT | O_NOFOLLOW, lockMode);
    if (!fd) throw PatchError("The update lock could not be opened.");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw PatchError("Another Tarnwick launcher is checking this installation.");
    return fd;
}

}  // namespace tarnwick
