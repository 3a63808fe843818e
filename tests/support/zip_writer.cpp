/*
 * Builds small zip archives in memory with libarchive for tests. Each entry gets its path, its
 * permissions and a type (regular file, directory or symlink); only files carry data. Any error
 * from the library is thrown with its message.
 */
#include "tests/support/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace tarnwick::test {

namespace {

// The archive is written into a fixed 1 MiB buffer, and `used` reports how much of it was filled.
constexpr std::size_t largestTestArchive = 1 << 20;

struct WriterFree {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

unsigned permissionsOf(const ZipEntry& item) {
    // An entry with no permissions set gets 0755 if it is a directory and 0644 otherwise.
    return item.permissions.value_or(item.kind == ZipKind::directory ? 0755 : 0644);
}

void check(archive* writer, int status) {
    // Warnings pass, and only statuses below ARCHIVE_WARN (failed or fatal) throw with the
    // writer's error text.
    if (status < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(writer));
}

}  // namespace

std::vector<std::uint8_t> zipOf(const std::vector<ZipEntry>& entries) {
    std::vector<std::uint8_t> zip(largestTestArchive);
    std::size_t used = 0;
    const std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    check(writer.get(), archive_write_set_format_zip(writer.get()));
    check(writer.get(), archive_write_open_memory(writer.get(), zip.data(), zip.size(), &used));
    for (const ZipEntry& item : entries) {
        const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_perm(entry.get(), permissionsOf(item));
        switch (item.kind) {
            case ZipKind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
                break;
            case ZipKind::directory: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
            case ZipKind::link:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), item.content.c_str());
                break;
        }
        check(writer.get(), archive_write_header(writer.get(), entry.get()));
        // archive_write_data returns a byte count or a negative status, so a failure is turned
        // into a fatal status to throw with the writer's message.
        if (item.kind == ZipKind::file && archive_write_data(writer.get(), item.content.data(), item.content.size()) < 0)
            check(writer.get(), ARCHIVE_FATAL);
    }
    check(writer.get(), archive_write_close(writer.get()));
    // The vector is cut down to the bytes the archive actually took.
    zip.resize(used);
    return zip;
}

}  // namespace tarnwick::test
