#include "tools/publish/launcher_release.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/directory.hpp"
#include "platform/info_plist.hpp"
#include "records/digest.hpp"
#include "records/printable.hpp"
#include "records/release.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/json_writer.hpp"
#include "tools/publish/tool_files.hpp"
#include "tree/file_nodes.hpp"
#include "tree/launcher_tree.hpp"
#include "wire/update_host.hpp"

namespace tarnwick::publish {

namespace {


std::runtime_error refusal(const std::string& why) { return std::runtime_error("launcher bundle refused: " + why); }

// The bundle's entries in byte order, refused with the name of the first limit broken.
std::vector<std::pair<std::string, NodeType>> checkedEntries(const platform::Directory& bundle) {
    TreeMap entries;
    try {
        entries = tree(bundle, RelayLimits::maxEntries);
    } catch (const std::exception&) {
        throw refusal("more than " + std::to_string(RelayLimits::maxEntries) + " entries (the entry limit)");
    }
    std::vector<std::pair<std::string, NodeType>> sorted(entries.begin(), entries.end());
    std::sort(sorted.begin(), sorted.end());
    std::int64_t total = 0;
    for (const auto& [path, type] : sorted) {
        if (path.size() > RelayLimits::maxPathBytes)
            throw refusal(printableName(path) + " is longer than " + std::to_string(RelayLimits::maxPathBytes) +
                          " bytes (the path limit)");
        const bool refusedCharacter = std::any_of(path.begin(), path.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x1F || c == ':' || c == '\\' || byte == 0x7F;
        });
        if (refusedCharacter)
            throw refusal(printableName(path) + " holds a refused character (the path characters limit)");
        if (type == NodeType::regular) {
            const auto file = node(bundle, path);
            if (!file || file->type != NodeType::regular)
                throw refusal(printableName(path) + " changed while it was listed");
            total += file->size;
            if (total > RelayLimits::maxTotalBytes) throw refusal("files over 128 MiB in all (the size limit)");
        } else if (type != NodeType::directory) {
            throw refusal(printableName(path) + " is neither a directory nor a regular file (links are not allowed)");
        }
    }
    return sorted;
}

struct WriterFree {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

void check(int status) {
    if (status < ARCHIVE_OK) throw refusal("its archive could not be built");
}

// A zip of the bundle under one top-level "Tarnwick.app", deflated, modes kept.
std::vector<std::uint8_t> zipBundle(const platform::Directory& bundle,
                                    const std::vector<std::pair<std::string, NodeType>>& entries) {
    std::vector<std::uint8_t> zip(static_cast<std::size_t>(wire::launcherArchiveLimit) + (1 << 20));
    std::size_t used = 0;
    const std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    check(archive_write_set_format_zip(writer.get()));
    check(archive_write_zip_set_compression_deflate(writer.get()));
    check(archive_write_open_memory(writer.get(), zip.data(), zip.size(), &used));
    const auto add = [&](const std::string& name, NodeType type, const std::string& relative) {
        const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), name.c_str());
        const auto info = bundle.status(relative);
        if (!info) throw refusal(printableName(relative) + " changed while it was packed");
        archive_entry_set_perm(entry.get(), info->st_mode & 0777);
        archive_entry_set_mtime(entry.get(), info->st_mtim.tv_sec, 0);
        std::vector<std::uint8_t> content;
        if (type == NodeType::directory) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
        } else {
            content = readSlice(openRegular(bundle, relative), 0, static_cast<std::size_t>(info->st_size) + 1);
            if (static_cast<std::int64_t>(content.size()) != info->st_size)
                throw refusal(printableName(relative) + " changed while it was packed");
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
        }
        check(archive_write_header(writer.get(), entry.get()));
        if (!content.empty() && archive_write_data(writer.get(), content.data(), content.size()) < 0)
            check(ARCHIVE_FATAL);
    };
    add(std::string(wire::bundleName), NodeType::directory, "");
    for (const auto& [path, type] : entries) add(std::string(wire::bundleName) + "/" + path, type, path);
    check(archive_write_close(writer.get()));
    if (static_cast<std::int64_t>(used) > wire::launcherArchiveLimit) throw refusal("its archive is larger than 16 MiB (the archive limit)");
    zip.resize(used);
    return zip;
}

}  // namespace

LauncherReleaseSummary publishLauncherRelease(const LauncherReleaseRequest& request, const SigningKey& updateKey,
                                              const SigningKey& sealKey) {
    const platform::Directory bundle = openFolder(request.bundle);
    const auto revision = platform::bundleString(bundle, "TarnwickLauncherRevision");
    if (!revision || !isDigest(*revision)) throw refusal("its Info.plist names no TarnwickLauncherRevision");
    (void)checkedEntries(bundle);  // before sealing, so a refused bundle is left as it was
    sealBundle(bundle, sealKey);
    const auto entries = checkedEntries(bundle);

    LauncherReleaseSummary summary;
    summary.revision = *revision;
    summary.treeDigest = relayTreeDigest(bundle);
    const std::vector<std::uint8_t> zip = zipBundle(bundle, entries);
    summary.archiveDigest = patchDigest(zip);
    summary.archiveBytes = static_cast<std::int64_t>(zip.size());

    JsonWriter json;
    json.beginObject()
        .field("launcherRevision", summary.revision)
        .field("launcherTreeSHA256", summary.treeDigest)
        .field("sequence", request.sequence)
        .field("version", request.version)
        .field("bytes", summary.archiveBytes)
        .field("sha256", summary.archiveDigest)
        .endObject();
    (void)LegacyRelease::decode(bytesOf(json.text()));  // the launcher's own record rules
    // The archive first, the record that names it last: no user sees a record whose archive is missing.
    const platform::Directory output = outputFolder(request.output);
    try {
        if (!node(output, wire::launcherArchivesFolder)) output.makeDirectory(wire::launcherArchivesFolder, publishedFolderMode);
        output.subdirectory(wire::launcherArchivesFolder)
            .writeAtomically(wire::launcherArchiveName(summary.archiveDigest), zip, publishedFileMode);
        output.writeAtomically(wire::launcherRecordName, bytesOf(updateKey.envelope(bytesOf(json.text()))), publishedFileMode);
    } catch (const std::system_error&) {
        throw refusalNaming(request.output, "could not be written");
    }
    return summary;
}

}  // namespace tarnwick::publish
