/*
 * Creates a uniquely named directory with mkdtemp and deletes its whole tree on destruction,
 * ignoring any errors there. A move leaves the source's path empty, which its destructor takes as
 * nothing to remove.
 */
#include "platform/temporary_directory.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace tarnwick::platform {

TemporaryDirectory::TemporaryDirectory(std::string_view prefix, const std::filesystem::path& parent) {
    // mkdtemp replaces the six X's in place, e.g. tarnwick-XXXXXX becomes tarnwick- followed by
    // six unique characters.
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throwErrno();
    path_ = pattern;
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

namespace {

// Tests make mode-000 directories inside; give every directory back owner access first.
void restoreOwnerAccess(const std::filesystem::path& directory) {
    std::error_code ignored;
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    for (std::filesystem::directory_iterator it(directory, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        // Symbolic links are skipped, so permissions outside the tree are never changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) restoreOwnerAccess(it->path());
    }
}

}  // namespace

TemporaryDirectory::~TemporaryDirectory() {
    if (path_.empty()) return;
    restoreOwnerAccess(path_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarnwick::platform
