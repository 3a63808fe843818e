#pragma once
#include <filesystem>

#include "platform/temporary_directory.hpp"
#include "records/manifest.hpp"
#include "tests/support/fixtures.hpp"

namespace tarnwick::test {

// A small game bundle in a temporary directory: Info.plist with the expected identifier, an
// executable, resources (one spanning several chunks), an empty file and a link. seal()
// signs its tree with the seal key; publish() writes the signed manifest and objects and
// reads the manifest back.
class GameBundle {
public:
    GameBundle();

    void seal();
    void publish();
    void sealAndPublish() {
        seal();
        publish();
    }
    // Seals the bundle and publishes it as build `sequence` (version "1.<sequence>") naming
    // `launcherRevision`.
    void sealAndPublishBuild(std::int64_t sequence, const std::string& launcherRevision);

    platform::TemporaryDirectory dir{"game-bundle"};
    TestKey updateKey{dir / "update.pub"};
    TestKey sealKey{dir / "codesign.pub"};
    std::filesystem::path root = dir / "Tarnwick.app";
    std::filesystem::path site = dir / "site";
    std::filesystem::path manifestFile = site / "manifest-v2.json";
    PatchManifest manifest;
};

// An Info.plist naming `identifier` as CFBundleIdentifier, in XML or binary form.
std::string infoPlist(std::string_view identifier, bool binary = false);

// A launcher bundle's Info.plist: the game's identifier, `executable` and `revision`.
std::string launcherInfoPlist(std::string_view revision, std::string_view executable = "TarnwickLauncher");

}  // namespace tarnwick::test
