/*
 * Checks a launcher app bundle before it is released. Its Info.plist must name the revision,
 * bundle identifier and executable, the window module must be present, its two carried public keys
 * must match the expected ones, and its listing must stay within the relay limits on entries, path
 * bytes, characters and total size. A release then seals the bundle, lists it again, zips it into
 * memory under one top-level bundle folder, and signs a JSON record with the update key that names
 * the archive's digest and size. The archive is written to the output folder before the record
 * that names it. launcherArchiveBytes measures that archive with the seal supplied in memory
 * instead of written to the bundle.
 */
#include "tools/publish/launcher_release.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "build_settings.hpp"
#include "platform/directory.hpp"
#include "platform/info_plist.hpp"
#include "records/digest.hpp"
#include "records/printable.hpp"
#include "records/release.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "tools/publish/json_writer.hpp"
#include "tools/publish/tool_files.hpp"
#include "tree/code_seal.hpp"
#include "tree/file_nodes.hpp"
#include "tree/launcher_tree.hpp"
#include "wire/update_host.hpp"

namespace tarnwick::publish {

namespace {

constexpr std::string_view resourcesFolder = "Contents/Resources";
constexpr std::string_view launcherExecutable = "TarnwickLauncher";

// Every refusal in this file starts with the same prefix, so a caller can tell a launcher refusal
// from other errors.
std::runtime_error refusal(const std::string& why) { return std::runtime_error("launcher bundle refused: " + why); }

// The bundle's entries in byte order, refused with the name of the first limit broken.
std::vector<std::pair<std::string, NodeType>> checkedEntries(const platform::Directory& bundle) {
    TreeMap entries;
    // The listing is capped at the entry limit, and any exception from it ends in this one
    // refusal.
    try {
        entries = tree(bundle, RelayLimits::maxEntries);
    } catch (const std::exception&) {
        throw refusal("more than " + std::to_string(RelayLimits::maxEntries) + " entries (the entry limit)");
    }
    std::vector<std::pair<std::string, NodeType>> sorted(entries.begin(), entries.end());
    // Sorting the pairs puts paths in byte order, so the first path reported as breaking a limit
    // is the same on every run.
    std::sort(sorted.begin(), sorted.end());
    std::int64_t total = 0;
    for (const auto& [path, type] : sorted) {
        if (path.size() > RelayLimits::maxPathBytes)
            throw refusal(printableName(path) + " is longer than " + std::to_string(RelayLimits::maxPathBytes) +
                          " bytes (the path limit)");
        const bool refusedCharacter = std::any_of(path.begin(), path.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            // Refuses the bytes 0x00 to 0x1F and 0x7F, the colon and the backslash; other bytes,
            // including those of UTF-8 sequences, pass.
            return byte <= 0x1F || c == ':' || c == '\\' || byte == 0x7F;
        });
        if (refusedCharacter)
            throw refusal(printableName(path) + " holds a refused character (the path characters limit)");
        // Each regular file's size is read again here; a listed file that is gone or no longer
        // regular means the bundle changed after it was listed.
        if (type == NodeType::regular) {
            const auto file = node(bundle, path);
            if (!file || file->type != NodeType::regular)
                throw refusal(printableName(path) + " changed while it was listed");
            total += file->size;
            // The running total is checked after each file, so the refusal comes at the first file
            // that pushes the sum past the limit.
            if (total > RelayLimits::maxTotalBytes) throw refusal("files over 128 MiB in all (the size limit)");
        } else if (type != NodeType::directory) {
            throw refusal(printableName(path) + " is neither a directory nor a regular file (links are not allowed)");
        }
    }
    return sorted;
}

// The deleters let unique_ptr free the libarchive writer and entries on every way out, a thrown
// refusal included.
struct WriterFree {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// ARCHIVE_OK is zero and libarchive's warnings and failures are negative, so a warning refuses the
// bundle as well.
void check(int status) {
    if (status < ARCHIVE_OK) throw refusal("its archive could not be built");
}

// A file given in memory in place of what is (or is not yet) in the bundle: the seal a dry run
// does not write.
struct Overlay {
    std::string path;
    std::string content;
};

// The listing with the overlay's file and its parent folder added where they are missing.
std::vector<std::pair<std::string, NodeType>> withOverlay(std::vector<std::pair<std::string, NodeType>> entries,
                                                          const Overlay& overlay) {
    // A linear scan of the listing; only the overlay's own path and its direct parent are added.
    // For an overlay at a/b/c with a/b absent, a/b is added as a directory and a/b/c as a file,
    // then everything is re-sorted into byte order.
    const auto holds = [&](std::string_view path) {
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == path; });
    };
    const std::string parent(platform::splitLast(overlay.path).first);
    if (!holds(parent)) entries.emplace_back(parent, NodeType::directory);
    if (!holds(overlay.path)) entries.emplace_back(overlay.path, NodeType::regular);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A zip of the bundle under one top-level "Tarnwick.app", deflated, modes kept.
std::vector<std::uint8_t> zipBundle(const platform::Directory& bundle,
                                    const std::vector<std::pair<std::string, NodeType>>& entries,
                                    const std::optional<Overlay>& overlay = std::nullopt) {
    // The buffer has 1 MiB (1,048,576 bytes) beyond the archive limit. An archive up to that much
    // over the limit is still built whole and then refused by the size check below; a larger one
    // fails while writing and is refused as unbuildable.
    std::vector<std::uint8_t> zip(static_cast<std::size_t>(wire::launcherArchiveLimit) + (1 << 20));
    std::size_t used = 0;
    const std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    check(archive_write_set_format_zip(writer.get()));
    check(archive_write_zip_set_compression_deflate(writer.get()));
    check(archive_write_open_memory(writer.get(), zip.data(), zip.size(), &used));
    // The name is the entry's path inside the zip, under the top-level folder. `relative` is its
    // path beneath the bundle, where the empty string is the bundle root itself.
    const auto add = [&](const std::string& name, NodeType type, const std::string& relative) {
        const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), name.c_str());
        std::optional<struct stat> info = bundle.status(relative);
        // The overlay's own path always takes the overlay, even when a file already exists there.
        // Its parent is overlaid only when it is missing from the bundle.
        const bool overlaid = overlay && (relative == overlay->path ||
                                          (!info && relative == platform::splitLast(overlay->path).first));
        // An overlaid entry that is not on disk gets the published mode and the current time as
        // its modification time.
        if (overlaid && !info) {
            info.emplace();
            info->st_mode = type == NodeType::directory ? publishedFolderMode : publishedFileMode;
            info->st_mtim.tv_sec = std::time(nullptr);
        }
        if (overlaid && type == NodeType::regular) info->st_size = static_cast<off_t>(overlay->content.size());
        // Any other entry that can no longer be found was removed after it was listed.
        if (!info) throw refusal(printableName(relative) + " changed while it was packed");
        // Only the permission bits go into the zip; the file type is set separately below.
        archive_entry_set_perm(entry.get(), info->st_mode & 0777);
        archive_entry_set_mtime(entry.get(), info->st_mtim.tv_sec, 0);
        std::vector<std::uint8_t> content;
        if (type == NodeType::directory) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
        } else {
            content = overlaid ? std::vector<std::uint8_t>(overlay->content.begin(), overlay->content.end())
                               : readSlice(openRegular(bundle, relative), 0, static_cast<std::size_t>(info->st_size) + 1);
            if (static_cast<std::int64_t>(content.size()) != info->st_size)
                throw refusal(printableName(relative) + " changed while it was packed");
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
        }
        check(archive_write_header(writer.get(), entry.get()));
        // An empty file gets a header and no data.
        if (!content.empty() && archive_write_data(writer.get(), content.data(), content.size()) < 0)
            check(ARCHIVE_FATAL);
    };
    // The top-level folder entry comes first and takes its mode and time from the bundle root.
    add(std::string(wire::bundleName), NodeType::directory, "");
    for (const auto& [path, type] : entries) add(std::string(wire::bundleName) + "/" + path, type, path);
    check(archive_write_close(writer.get()));
    if (static_cast<std::int64_t>(used) > wire::launcherArchiveLimit) throw refusal("its archive is larger than 16 MiB (the archive limit)");
    zip.resize(used);
    return zip;
}


// A key resource the new launcher carries, compared with the key the launchers hold.
void checkCarriedKey(const platform::Directory& bundle, std::string_view resource,
                     const std::array<std::uint8_t, 32>& expected, std::string_view which) {
    // Both keys are looked up under Contents/Resources.
    const std::string path = std::string(resourcesFolder) + "/" + std::string(resource);
    std::vector<std::uint8_t> carried;
    try {
        // Reads at most one byte more than the key's length. Because std::equal compares both
        // ranges whole, a file that is shorter or longer than the key fails the check as well as
        // one with other bytes.
        carried = readSlice(openRegular(bundle, path), 0, expected.size() + 1);
    } catch (const std::exception&) {
        throw refusal(path + " is missing; build the launcher with " + std::string(which) +
                      " naming your public key (see the publisher's guide)");
    }
    if (!std::equal(carried.begin(), carried.end(), expected.begin(), expected.end()))
        throw refusal(path + " is not the public half of the key you passed; players' launchers would refuse it. "
                             "Build the launcher with " + std::string(which) + " naming that key's public file");
}

// The bundle's Info.plist value, with the bundle named when there is none.
std::optional<std::string> infoValue(const platform::Directory& bundle, const char* key) {
    return platform::bundleString(bundle, key);
}

void writeRecord(const platform::Directory& output, const std::string& record) {
    output.writeAtomically(wire::launcherRecordName, bytesOf(record), publishedFileMode);
}

}  // namespace

// Opens the bundle without following a link and requires a revision that passes isDigest; this is
// the only check made here.
std::string launcherRevisionOf(const std::filesystem::path& bundlePath) {
    const platform::Directory bundle = openFolder(bundlePath);
    const auto revision = infoValue(bundle, "TarnwickLauncherRevision");
    if (!revision || !isDigest(*revision))
        throw refusalNaming(bundlePath, "is no launcher bundle: its Contents/Info.plist names no "
                                        "TarnwickLauncherRevision of 64 lower-case hex digits");
    return *revision;
}

std::string checkLauncherBundle(const std::filesystem::path& bundlePath, const LauncherExpectations& expected) {
    const std::string revision = launcherRevisionOf(bundlePath);
    const platform::Directory bundle = openFolder(bundlePath);
    const auto identifier = infoValue(bundle, "CFBundleIdentifier");
    // A missing identifier is an empty optional, which never equals the expected value, so it is
    // refused with "nothing" in the message.
    if (identifier != std::optional<std::string>(expected.bundleIdentifier))
        throw refusal("its Info.plist names CFBundleIdentifier " +
                      (identifier ? "\"" + printableName(*identifier) + "\"" : std::string("nothing")) +
                      ", players' launchers accept only the game's \"" + printableName(expected.bundleIdentifier) +
                      "\"; build the launcher with TARNWICK_GAME_BUNDLE_ID set to it (or pass --bundle-identifier)");
    if (infoValue(bundle, "CFBundleExecutable") != std::optional<std::string>(launcherExecutable))
        throw refusal("its Info.plist names a CFBundleExecutable other than \"TarnwickLauncher\"; publish the "
                      "Tarnwick.app that the build made");
    // The window module only has to exist as a regular file; its contents are not checked.
    if (const auto module = node(bundle, settings::windowModule); !module || module->type != NodeType::regular)
        throw refusal("it lacks its window module " + std::string(settings::windowModule) +
                      ", without which players' launchers cannot open their window; publish the Tarnwick.app "
                      "that the build made");
    checkCarriedKey(bundle, wire::updateKeyName, expected.updatePublic, "TARNWICK_UPDATE_KEY");
    checkCarriedKey(bundle, wire::sealKeyName, expected.sealPublic, "TARNWICK_CODESIGN_KEY");
    (void)checkedEntries(bundle);
    return revision;
}

PreparedLauncher prepareLauncherRelease(const LauncherReleaseRequest& request, const SigningKey& updateKey,
                                        const SigningKey& sealKey) {
    const platform::Directory bundle = openFolder(request.bundle);
    const auto revision = infoValue(bundle, "TarnwickLauncherRevision");
    if (!revision || !isDigest(*revision)) throw refusal("its Info.plist names no TarnwickLauncherRevision");
    (void)checkedEntries(bundle);  // before sealing, so a refused bundle is left as it was
    // Sealing writes into the bundle itself, so every check above has to pass before this line.
    sealBundle(bundle, sealKey, request.bundle);
    // The bundle is listed again after sealing, so the seal folder and file are in the listing
    // that gets zipped.
    const auto entries = checkedEntries(bundle);

    PreparedLauncher prepared;
    LauncherReleaseSummary& summary = prepared.summary;
    summary.revision = *revision;
    // The tree digest is taken from the sealed bundle, the same state the archive is built from.
    summary.treeDigest = relayTreeDigest(bundle);
    prepared.archive = zipBundle(bundle, entries);
    summary.archiveDigest = patchDigest(prepared.archive);
    summary.archiveBytes = static_cast<std::int64_t>(prepared.archive.size());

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
    // The same text bytes that passed the launcher's record rules are the ones signed.
    prepared.record = updateKey.envelope(bytesOf(json.text()));
    return prepared;
}

// Builds the archive a release would carry without sealing the bundle on disk. The seal is
// computed, then added to both the listing and the zip in memory, and only the archive's size is
// returned.
std::int64_t launcherArchiveBytes(const std::filesystem::path& bundlePath, const SigningKey& sealKey) {
    const platform::Directory bundle = openFolder(bundlePath);
    const SealFile seal = sealFor(bundle, sealKey, bundlePath);
    const auto zip = zipBundle(bundle, withOverlay(checkedEntries(bundle), {std::string(sealFile), seal.envelope}),
                               Overlay{std::string(sealFile), seal.envelope});
    return static_cast<std::int64_t>(zip.size());
}

void writeLauncherRelease(const platform::Directory& output, const std::filesystem::path& shownAs,
                          const PreparedLauncher& launcher) {
    // The archive first, the record that names it last: no user sees a record whose archive is missing.
    try {
        // The archives folder is created only when nothing is at that path. The archive's file
        // name is derived from the archive's digest.
        if (!node(output, wire::launcherArchivesFolder))
            output.makeDirectory(wire::launcherArchivesFolder, publishedFolderMode);
        output.subdirectory(wire::launcherArchivesFolder)
            .writeAtomically(wire::launcherArchiveName(launcher.summary.archiveDigest), launcher.archive,
                             publishedFileMode);
        writeRecord(output, launcher.record);
    } catch (const std::system_error&) {
        // A failure in either write, the archive or the record, is reported under the output
        // folder's shown name.
        throw refusalNaming(shownAs, "could not be written");
    }
}

// Writes only the record, with the same failure message as a full release.
void writeLauncherRecord(const platform::Directory& output, const std::filesystem::path& shownAs,
                         const std::string& record) {
    try {
        writeRecord(output, record);
    } catch (const std::system_error&) {
        throw refusalNaming(shownAs, "could not be written");
    }
}

LauncherReleaseSummary publishLauncherRelease(const LauncherReleaseRequest& request, const SigningKey& updateKey,
                                              const SigningKey& sealKey) {
    // All preparation, checking, sealing, zipping and signing, finishes before the output folder
    // is opened, so a refusal here writes nothing to the output folder, although the seal may
    // already have been written into the bundle.
    const PreparedLauncher prepared = prepareLauncherRelease(request, updateKey, sealKey);
    writeLauncherRelease(outputFolder(request.output), request.output, prepared);
    return prepared.summary;
}

}  // namespace tarnwick::publish
