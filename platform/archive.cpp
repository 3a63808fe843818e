#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace tarnwick::platform {

namespace {

constexpr std::size_t copyBlock = 64 * 1024;
// An archive's own permissions are not kept: whatever it asks for, the tree is the owner's
// to change and everyone's to read, and a file is executable exactly when the archive marks
// it so.
constexpr mode_t directoryMode = 0755;
constexpr mode_t executableFileMode = 0755;
constexpr mode_t plainFileMode = 0644;
constexpr mode_t anyExecuteBit = 0111;

struct ArchiveFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

std::vector<std::string_view> componentsOf(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// A relative name of plain components: not absolute, no ".", "..", or empty component.
bool isPlainRelative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (const std::string_view part : componentsOf(path))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// Resource forks that `ditto --norsrc` leaves out.
bool isResourceFork(std::string_view path) {
    if (path == "__MACOSX" || path.starts_with("__MACOSX/")) return true;
    const std::size_t slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("._");
}

mode_t fileMode(archive_entry* entry) {
    return (archive_entry_perm(entry) & anyExecuteBit) != 0 ? executableFileMode : plainFileMode;
}

void makeParents(const Directory& target, std::string_view path) {
    const auto parts = componentsOf(path);
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix += (i == 0 ? "" : "/") + std::string(parts[i]);
        const auto found = target.status(prefix);
        if (!found) {
            target.makeDirectory(prefix, directoryMode);
        } else if (!S_ISDIR(found->st_mode)) {
            throw ArchiveError("an entry's parent is not a directory: " + prefix);
        }
    }
}

class Unpacker {
public:
    Unpacker(const Directory& target, const UnpackLimits& limits) : target_(target), limits_(limits) {}

    void unpack(std::span<const std::uint8_t> bytes) {
        const std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
        archive_read_support_format_zip(reader.get());
        if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) fail(reader.get());
        archive_entry* entry = nullptr;
        while (true) {
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK) fail(reader.get());
            unpackEntry(reader.get(), entry);
        }
        checkLinksStayInside();
    }

private:
    [[noreturn]] static void fail(archive* reader) {
        const char* text = archive_error_string(reader);
        throw ArchiveError(text != nullptr ? text : "the archive could not be read");
    }

    void unpackEntry(archive* reader, archive_entry* entry) {
        const char* name = archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
        if (name == nullptr) throw ArchiveError("an entry has no name");
        std::string path = name;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (isResourceFork(path)) return;
        if (!isPlainRelative(path)) throw ArchiveError("an entry's name leads out of the target: " + path);
        if (++entries_ > limits_.entries) throw ArchiveError("the archive holds too many entries");
        makeParents(target_, path);
        if (const char* hardlink = archive_entry_hardlink(entry)) return linkInside(path, hardlink);
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: return makeDirectory(path);
            case AE_IFREG: return writeFile(reader, path, fileMode(entry));
            case AE_IFLNK: return makeLink(path, archive_entry_symlink(entry));
            default: throw ArchiveError("an entry of an unsupported kind: " + path);
        }
    }

    void makeDirectory(const std::string& path) const {
        const auto found = target_.status(path);
        if (found && S_ISDIR(found->st_mode)) return;
        target_.makeDirectory(path, directoryMode);
    }

    // Where a link leads depends on every other link on its way, and those may come later in
    // the archive, so a link is only created here (nothing is ever created through one: every
    // path is resolved without following links) and judged once the whole tree exists.
    void makeLink(const std::string& path, const char* text) {
        if (text == nullptr || *text == '\0' || *text == '/') throw ArchiveError("a link leads out of the target: " + path);
        target_.makeLink(path, text);
        links_.push_back(path);
    }

    // The kernel follows each link beneath the target, through any other link on the way,
    // and refuses a step above it; a link that leads nowhere is refused as well. A hard link
    // may have given a link a second name in another folder, where the same text leads
    // elsewhere, so those names are judged too.
    void checkLinksStayInside() const {
        for (const std::string& path : links_) {
            const auto found = target_.status(path);
            if (!found || !S_ISLNK(found->st_mode)) continue;
            try {
                (void)target_.resolveInside(path);
            } catch (const std::system_error&) {
                throw ArchiveError("a link leads out of the target: " + path);
            }
        }
    }

    void writeFile(archive* reader, const std::string& path, mode_t mode) {
        const UniqueFd out = target_.openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!out) throwErrno();
        std::vector<char> block(copyBlock);
        while (true) {
            const la_ssize_t got = archive_read_data(reader, block.data(), block.size());
            if (got < 0) fail(reader);
            if (got == 0) break;
            bytes_ += static_cast<std::uint64_t>(got);
            if (bytes_ > limits_.bytes) throw ArchiveError("the archive unpacks to more than allowed");
            writeAll(out.get(), std::span(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(got)));
        }
        if (::fchmod(out.get(), mode) != 0) throwErrno();
    }

    // A hard link joins two names beneath the target; it may name nothing outside it.
    void linkInside(const std::string& path, std::string_view existing) {
        const std::string source(existing);
        if (!isPlainRelative(source)) throw ArchiveError("a hard link leads out of the target: " + path);
        const UniqueFd sourceParent = target_.openFile(splitLast(source).first, O_PATH | O_DIRECTORY);
        const UniqueFd parent = target_.openFile(splitLast(path).first, O_PATH | O_DIRECTORY);
        if (!sourceParent || !parent) throwErrno();
        if (::linkat(sourceParent.get(), std::string(splitLast(source).second).c_str(), parent.get(),
                     std::string(splitLast(path).second).c_str(), 0) != 0)
            throwErrno();
        links_.push_back(path);
    }

    const Directory& target_;
    const UnpackLimits& limits_;
    std::size_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    std::vector<std::string> links_;  // names made by link and hard-link entries
};

}  // namespace

void unpackZip(std::span<const std::uint8_t> archive, const Directory& target, const UnpackLimits& limits) {
    Unpacker(target, limits).unpack(archive);
}

}  // namespace tarnwick::platform
