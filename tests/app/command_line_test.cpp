/*
 * Table-driven tests of parseCommandLine, where each row gives the arguments after the program
 * name and the mode and installation root the parser must decide. The rows show that a mode flag
 * counts only as the first argument, so a later one leaves the window or refuses the line. They
 * show that --check-only accepts nothing but one optional --installation-root followed by an
 * absolute path, which is kept exactly as given. A --installation-root after an unrecognised first
 * argument still refuses the line, and help or version placed first wins over anything that
 * follows.
 */
#include <gtest/gtest.h>

#include "tests/support/expect.hpp"

#include "app/command_line.hpp"

namespace tarnwick::app {
namespace {

// One row: name labels the instance, args are the arguments after the program name, and root is
// set only in rows where a headless run names one.
struct GrammarCase {
    const char* name;
    std::vector<std::string> args;
    Mode mode;
    std::optional<std::filesystem::path> root;
};

class Grammar : public testing::TestWithParam<GrammarCase> {};

// Both fields are compared, so a refused or window row passes only when the root is also left
// empty.
TEST_P(Grammar, DecidesModeAndRoot) {
    const CommandLine decided = parseCommandLine(GetParam().args);
    EXPECT_EQ(decided.mode, GetParam().mode);
    EXPECT_EQ(decided.installationRoot, GetParam().root);
}

// The root_used_unchanged row shows the path is neither normalised nor stripped of its trailing
// slash. The verify_manifest_alone row shows the mode is chosen even without a record, leaving the
// argument count to the mode itself. The help_spelled_otherwise row shows a single-dash -help is
// not help.
INSTANTIATE_TEST_SUITE_P(
    Cases, Grammar,
    testing::Values(
        GrammarCase{"no_arguments", {}, Mode::window, std::nullopt},
        GrammarCase{"check_only", {"--check-only"}, Mode::headless, std::nullopt},
        GrammarCase{"check_only_with_root", {"--check-only", "--installation-root", "/srv/t"}, Mode::headless,
                    "/srv/t"},
        GrammarCase{"root_used_unchanged", {"--check-only", "--installation-root", "/a/../b/"}, Mode::headless,
                    "/a/../b/"},
        GrammarCase{"relative_root", {"--check-only", "--installation-root", "srv/t"}, Mode::refused, std::nullopt},
        GrammarCase{"root_without_check_only", {"--installation-root", "/srv/t"}, Mode::refused, std::nullopt},
        GrammarCase{"root_in_wrong_order", {"--check-only", "/srv/t", "--installation-root"}, Mode::refused,
                    std::nullopt},
        GrammarCase{"check_only_with_extra", {"--check-only", "--verbose"}, Mode::refused, std::nullopt},
        GrammarCase{"check_only_twice", {"--check-only", "--check-only"}, Mode::refused, std::nullopt},
        GrammarCase{"root_with_too_many", {"--check-only", "--installation-root", "/a", "x"}, Mode::refused,
                    std::nullopt},
        GrammarCase{"check_only_not_first", {"-psn_0_1", "--check-only"}, Mode::window, std::nullopt},
        GrammarCase{"unknown_arguments", {"--anything", "else"}, Mode::window, std::nullopt},
        GrammarCase{"unknown_with_root_flag", {"--anything", "--installation-root"}, Mode::refused, std::nullopt},
        GrammarCase{"verify_manifest", {"--verify-manifest", "m"}, Mode::verifyManifest, std::nullopt},
        GrammarCase{"verify_manifest_alone", {"--verify-manifest"}, Mode::verifyManifest, std::nullopt},
        GrammarCase{"verify_release", {"--verify-release", "r", "a"}, Mode::verifyRelease, std::nullopt},
        GrammarCase{"verify_patch", {"--verify-patch", "m", "g"}, Mode::verifyPatch, std::nullopt},
        GrammarCase{"verify_after_check_only", {"--check-only", "--verify-manifest", "m"}, Mode::refused,
                    std::nullopt},
        GrammarCase{"verify_not_first", {"x", "--verify-manifest", "m"}, Mode::window, std::nullopt},
        GrammarCase{"help", {"--help"}, Mode::help, std::nullopt},
        GrammarCase{"help_short", {"-h"}, Mode::help, std::nullopt},
        GrammarCase{"help_before_anything", {"--help", "--installation-root", "/a"}, Mode::help, std::nullopt},
        GrammarCase{"version", {"--version"}, Mode::version, std::nullopt},
        GrammarCase{"help_not_first", {"--check-only", "--help"}, Mode::refused, std::nullopt},
        GrammarCase{"version_not_first", {"x", "--version"}, Mode::window, std::nullopt},
        GrammarCase{"help_spelled_otherwise", {"-help"}, Mode::window, std::nullopt}),
    test::RowName());

}  // namespace
}  // namespace tarnwick::app
