/*
 * Builds the on-disk game bundle the tests sign and publish, plus the Info.plist texts they need.
 * The constructor lays out files, a symlink and directory modes. seal() signs the tree with
 * sealKey. publish() and sealAndPublishBuild() publish the tree with updateKey and then read the
 * written manifest back, verifying it with the update public key, so `manifest` holds the last
 * published build.
 */
#include "tests/support/game_bundle.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "build_settings.hpp"
#include "tools/publish/bundle_publisher.hpp"

namespace tarnwick::test {

// libplist allocates the serialized buffer; it is copied into a string and released with free.
std::string infoPlist(std::string_view identifier, bool binary) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(std::string(identifier).c_str()));
    plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string("Tarnwick"));
    char* data = nullptr;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(dict, &data, &length);
    } else {
        plist_to_xml(dict, &data, &length);
    }
    plist_free(dict);
    // The explicit length keeps binary plists intact, since they contain zero bytes.
    std::string text(data, length);
    std::free(data);
    return text;
}

// The values are concatenated without XML escaping, so revision and executable appear verbatim.
std::string launcherInfoPlist(std::string_view revision, std::string_view executable) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
           std::string(settings::gameBundleIdentifier) + "</string><key>CFBundleExecutable</key><string>" +
           std::string(executable) + "</string><key>TarnwickLauncherRevision</key><string>" + std::string(revision) +
           "</string></dict></plist>";
}

GameBundle::GameBundle() {
    writeFile(root / "Contents/Info.plist", infoPlist(settings::gameBundleIdentifier));
    writeFile(root / "Contents/MacOS/Tarnwick", "#!/bin/sh\nexit 0\n", 0755);
    // Seed 21 gives the same 5,000,000 bytes every run, and the noise itself holds no '{'.
    auto pack = noiseBytes(5'000'000, 21);
    // These three bytes at offset 600000 hold the only '{' in the pack.
    pack[600'000] = '{';
    pack[600'001] = '9';
    pack[600'002] = 0x01;
    writeFile(root / "Contents/Resources/world.pak", pack);
    writeFile(root / "Contents/Resources/empty.cfg", "");
    std::filesystem::create_directories(root / "Contents/Frameworks");
    // The relative target resolves from Contents/Frameworks to Contents/Resources/world.pak.
    std::filesystem::create_symlink("../Resources/world.pak", root / "Contents/Frameworks/world.pak");
    // The empty entry stands for the root itself. Every directory is set to 0755 explicitly so the
    // modes do not depend on the umask.
    for (const char* directory : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources", "/Contents/Frameworks"})
        std::filesystem::permissions(root.string() + directory, static_cast<std::filesystem::perms>(0755));
}

void GameBundle::seal() { publish::sealBundle(root, sealKey.key); }

void GameBundle::publish() {
    // The 64-character revision of 'a's matches the one validManifest uses.
    publish::publishBundle({root, site, "1.0.0", 3, std::string(64, 'a')}, updateKey.key);
    // publicKey() re-reads update.pub, so the manifest is verified against the key file on disk.
    manifest = PatchManifest::read(readFile(manifestFile), updateKey.publicKey()).manifest;
}

void GameBundle::sealAndPublishBuild(std::int64_t sequence, const std::string& launcherRevision) {
    seal();
    // The version derives from the sequence: sequence 12 publishes version "1.12".
    publish::publishBundle({root, site, "1." + std::to_string(sequence), sequence, launcherRevision}, updateKey.key);
    manifest = PatchManifest::read(readFile(manifestFile), updateKey.publicKey()).manifest;
}

}  // namespace tarnwick::test
