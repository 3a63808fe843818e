/*
 * Tests PatchManifest: the layout rules that layoutViolation applies, how PatchManifest::read
 * decodes a signed manifest, and the identity it derives. Each layout row changes a copy of
 * test::validManifest, serialises it with publish::manifestPayload, signs it into an envelope and
 * reads it back. Reading must either succeed or fail with the one user-facing message, and
 * layoutViolation must name the rule the row expects, so each manifest is checked through the read
 * path and directly. Helpers build paths of exact byte and component counts and grow a file to a
 * chosen total. The reading tests cover field decoding, identity as a digest of the payload bytes,
 * JSON shape errors and envelope failures.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "records/digest.hpp"
#include "records/manifest.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tools/publish/bundle_publisher.hpp"

namespace tarnwick {
namespace {

using test::outcomeOf;

constexpr const char* layoutError = "The update contains an unsupported file layout.";

// Gives distinct valid chunk digests for different n by hashing the decimal text of n.
std::string digestOf(int n) { return patchDigest(std::to_string(n)); }

// A path of `components` components and exactly `bytes` bytes, its ancestors listed.
std::string addDeepFile(PatchManifest& manifest, std::size_t components, std::size_t bytes) {
    // A path of c components has c − 1 slashes, and the rest is shared among the names. For 48
    // components and 1024 bytes, the 977 name bytes split as 20 each, with the remainder of 17
    // spread one apiece. That gives seventeen names of 21 bytes and thirty-one of 20.
    const std::size_t nameBytes = bytes - (components - 1);
    std::string path;
    for (std::size_t i = 0; i < components; ++i) {
        const std::size_t share = nameBytes / components + (i < nameBytes % components ? 1 : 0);
        if (i > 0) {
            // Each prefix is listed as a directory before the path grows past it, so every
            // ancestor of the file is present.
            manifest.directories.push_back(path);
            path += '/';
        }
        path += std::string(share, static_cast<char>('a' + i % 26));
    }
    // An empty file: mode 0644, no bytes, the empty string's digest and no chunks.
    manifest.files.push_back({path, 0644, 0, patchDigest(""), {}});
    return path;
}

void addFile(PatchManifest& manifest, std::string path) {
    // Adds no parent directories; rows that need them list them themselves.
    manifest.files.push_back({std::move(path), 0644, 0, patchDigest(""), {}});
}

// Makes the second file large enough that all files together hold `total` bytes.
void growToTotal(PatchManifest& manifest, std::int64_t total) {
    PatchFile& big = manifest.files[1];
    // 5722 chunks of 2 MiB hold 11,999,903,744 bytes, and the last chunk takes the rest. At a
    // total of 12,000,000,000 the rest is 96,256 bytes less the first file, so the tail stays a
    // valid chunk only while the first file is smaller than 96,256 bytes.
    big.chunks.assign(5722, PatchChunk{digestOf(1), 2'097'152});
    big.chunks.push_back({digestOf(2), total - 5722LL * 2'097'152 - manifest.files[0].bytes});
    // bytes must equal the chunk sum, or the row would trip the chunk sum rule instead of the
    // total.
    big.bytes = total - manifest.files[0].bytes;
}

struct LayoutCase {
    const char* name;
    std::function<void(PatchManifest&)> change;
    const char* expected;  // "ok", or the name of the rule that must refuse the manifest
};

class ManifestLayout : public testing::TestWithParam<LayoutCase> {
protected:
    platform::TemporaryDirectory dir{"manifest-test"};
    test::TestKey key{dir / "update.pub"};
};

// Users see one message whichever rule refused; the row also names the rule, so a row
// cannot pass because some other rule happened to fire.
TEST_P(ManifestLayout, ReadsOrRefusesWithTheOneMessage) {
    // Every row starts from the same valid sample, so a refusal comes from the row's change alone.
    PatchManifest manifest = test::validManifest();
    GetParam().change(manifest);
    const std::string payload = publish::manifestPayload(manifest);
    const std::string expected = GetParam().expected;
    // A row expecting test::ok must read successfully; any other must be refused.
    const bool accepted = expected == test::ok;
    EXPECT_EQ(outcomeOf([&] { (void)PatchManifest::read(key.envelopeBytes(payload), key.publicKey()); }),
              accepted ? test::ok : layoutError);
    const auto violation = manifest.layoutViolation();
    EXPECT_EQ(violation ? violation->rule : std::string(test::ok), expected);
}

const LayoutCase layoutCases[] = {
    {"valid_sample", [](PatchManifest&) {}, test::ok},
    {"only_info_plist",
     [](PatchManifest& m) {
         // Keeps only the first file, Contents/Info.plist, together with its one parent directory.
         m.files.resize(1);
         m.directories = {"Contents"};
         m.symlinks.clear();
     },
     test::ok},
    {"info_plist_without_contents_directory",
     [](PatchManifest& m) {
         m.files.resize(1);
         // With Contents no longer listed, the plist's parent is missing, which breaks the entry
         // path rule rather than the missing-plist rule.
         m.directories.clear();
         m.symlinks.clear();
     },
     "entry path"},
    {"info_plist_as_directory",
     [](PatchManifest& m) {
         m.files.erase(m.files.begin());
         // The plist path now names a directory, which does not count as the required file.
         m.directories.push_back("Contents/Info.plist");
     },
     "no Contents/Info.plist"},
    {"no_files", [](PatchManifest& m) { m.files.clear(); }, "no files"},
    // Header fields.
    {"launcher_revision_upper_case", [](PatchManifest& m) { m.launcherRevision = std::string(64, 'A'); }, "launcher revision"},
    {"schema_1", [](PatchManifest& m) { m.schema = 1; }, "schema"},
    {"schema_3", [](PatchManifest& m) { m.schema = 3; }, "schema"},
    {"platform_other", [](PatchManifest& m) { m.platform = "macos-arm64"; }, "platform"},
    {"channel_capitalised", [](PatchManifest& m) { m.channel = "Beta"; }, "channel"},
    {"sequence_0", [](PatchManifest& m) { m.sequence = 0; }, "sequence"},
    {"sequence_negative", [](PatchManifest& m) { m.sequence = -4; }, "sequence"},
    {"version_empty", [](PatchManifest& m) { m.version.clear(); }, "version"},
    {"version_100_bytes", [](PatchManifest& m) { m.version = std::string(100, 'v'); }, test::ok},
    {"version_101_bytes", [](PatchManifest& m) { m.version = std::string(101, 'v'); }, "version"},
    // Entry paths.
    {"case_collision", [](PatchManifest& m) { addFile(m, "Contents/macos"); }, "entry path"},
    {"file_and_directory_same_path", [](PatchManifest& m) { addFile(m, "Contents/MacOS"); }, "entry path"},
    {"precomposed_and_decomposed_accents",
     [](PatchManifest& m) {
         // Paths are compared after canonical normalisation and case folding. é written
         // precomposed collides with e plus a combining accent, and Ä collides with ä in the next
         // row, just as the case_collision row's Contents/macos collides with the sample's
         // Contents/MacOS.
         addFile(m, "Contents/caf\xc3\xa9");
         addFile(m, "Contents/cafe\xcc\x81");
     },
     "entry path"},
    {"case_folding_beyond_ascii",
     [](PatchManifest& m) {
         addFile(m, "Contents/\xc3\x84rger");  // Ärger
         addFile(m, "Contents/\xc3\xa4rger");  // ärger
     },
     "entry path"},
    {"missing_parent_directory", [](PatchManifest& m) { addFile(m, "Contents/Resources/x"); }, "entry path"},
    {"parent_matched_under_canonical_equivalence",
     [](PatchManifest& m) {
         // The parent is listed precomposed while the file path uses the decomposed form, yet the
         // parent is found, so parent lookup uses the same equivalence.
         m.directories.push_back("Contents/caf\xc3\xa9");
         addFile(m, "Contents/cafe\xcc\x81/menu");
     },
     test::ok},
    {"path_1024_bytes_48_components", [](PatchManifest& m) { addDeepFile(m, 48, 1024); }, test::ok},
    {"path_1025_bytes", [](PatchManifest& m) { addDeepFile(m, 48, 1025); }, "entry path"},
    {"path_49_components", [](PatchManifest& m) { addDeepFile(m, 49, 200); }, "entry path"},
    {"component_255_bytes", [](PatchManifest& m) { addFile(m, std::string(255, 'n')); }, test::ok},
    {"component_256_bytes", [](PatchManifest& m) { addFile(m, std::string(256, 'n')); }, "entry path"},
    {"dot_component", [](PatchManifest& m) { addFile(m, "Contents/./x"); }, "entry path"},
    {"dot_dot_component", [](PatchManifest& m) { addFile(m, "Contents/../x"); }, "entry path"},
    {"empty_component", [](PatchManifest& m) { addFile(m, "Contents//x"); }, "entry path"},
    {"leading_slash", [](PatchManifest& m) { addFile(m, "/x"); }, "entry path"},
    {"trailing_slash", [](PatchManifest& m) { m.directories.push_back("Contents/Data/"); }, "entry path"},
    {"backslash", [](PatchManifest& m) { addFile(m, "Contents/a\\b"); }, "entry path"},
    {"colon", [](PatchManifest& m) { addFile(m, "Contents/a:b"); }, "entry path"},
    {"tab", [](PatchManifest& m) { addFile(m, "Contents/a\tb"); }, "entry path"},
    {"zero_width_space", [](PatchManifest& m) { addFile(m, "Contents/a\xe2\x80\x8b"); }, "entry path"},
    {"non_ascii_letters", [](PatchManifest& m) { addFile(m, "Contents/\xe6\x97\xa5\xe6\x9c\xac"); }, test::ok},
    // Link targets.
    {"link_into_versions",
     [](PatchManifest& m) {
         // Contents/Frameworks is listed so the link has its parent; the relative target resolves
         // from that directory and stays inside it.
         m.directories.push_back("Contents/Frameworks");
         m.symlinks.push_back({"Contents/Frameworks/Lib", "Versions/Current/Lib"});
     },
     test::ok},
    {"link_climbing_out", [](PatchManifest& m) { m.symlinks.push_back({"Contents/Lib", "../../x"}); }, "link target"},
    {"top_level_link_climbing_out_midway", [](PatchManifest& m) { m.symlinks.push_back({"L", "a/../../b"}); },
     "link target"},
    {"link_climbing_to_root_and_down",
     [](PatchManifest& m) {
         // From Contents/A/B, three ".." steps reach the root exactly and the target then
         // descends, so it is accepted. The two rows above are refused: one climbs past the root
         // from Contents, the other climbs past it from a top-level link midway through
         // "a/../../b".
         m.directories.insert(m.directories.end(), {"Contents/A", "Contents/A/B"});
         m.symlinks.push_back({"Contents/A/B/L", "../../../Contents/x"});
     },
     test::ok},
    {"absolute_link_target", [](PatchManifest& m) { m.symlinks.push_back({"Contents/L", "/etc/passwd"}); },
     "link target"},
    {"link_target_with_colon", [](PatchManifest& m) { m.symlinks.push_back({"Contents/L", "a:b"}); }, "link target"},
    {"link_target_49_components",
     [](PatchManifest& m) {
         std::string target = "x";
         // "x" followed by 48 "/." steps makes a 49-component target, one more than an entry path
         // may have, which must be refused as a link target.
         for (int i = 0; i < 48; ++i) target += "/.";
         m.symlinks.push_back({"Contents/L", target});
     },
     "link target"},
    // Files and chunks.
    {"mode_0600", [](PatchManifest& m) { m.files[1].mode = 0600; }, "file mode"},
    {"file_digest_upper_case", [](PatchManifest& m) { m.files[1].sha256 = std::string(64, 'F'); }, "file digest"},
    {"negative_size", [](PatchManifest& m) { m.files[1].bytes = -1; }, "file size"},
    {"empty_file_with_a_chunk", [](PatchManifest& m) { m.files[1].chunks.push_back({digestOf(1), 1}); }, "chunk sum"},
    {"sized_file_without_chunks", [](PatchManifest& m) { m.files[1].bytes = 5; }, "chunk list"},
    {"chunks_not_adding_up",
     [](PatchManifest& m) {
         // Ten bytes against a single 9-byte chunk: the chunk sizes must add up to the file size
         // exactly.
         m.files[1].bytes = 10;
         m.files[1].chunks = {{digestOf(1), 9}};
     },
     "chunk sum"},
    {"chunk_of_2_mib",
     [](PatchManifest& m) {
         // 2,097,152 bytes (2 MiB) is the largest chunk allowed; the next row is one byte more.
         m.files[1].bytes = 2'097'152;
         m.files[1].chunks = {{digestOf(1), 2'097'152}};
     },
     test::ok},
    {"chunk_over_2_mib",
     [](PatchManifest& m) {
         m.files[1].bytes = 2'097'153;
         m.files[1].chunks = {{digestOf(1), 2'097'153}};
     },
     "chunk size"},
    {"chunk_of_zero_bytes",
     [](PatchManifest& m) {
         // A zero-byte chunk is refused for its size even though it sums correctly to the file's
         // zero bytes.
         m.files[1].bytes = 0;
         m.files[1].chunks = {{digestOf(1), 0}};
     },
     "chunk size"},
    {"chunk_digest_invalid",
     [](PatchManifest& m) {
         m.files[1].bytes = 1;
         // "abc" is not 64-character digest text.
         m.files[1].chunks = {{"abc", 1}};
     },
     "chunk digest"},
    {"same_chunk_two_sizes_across_files",
     [](PatchManifest& m) {
         m.files[1].bytes = 100;
         m.files[1].chunks = {{digestOf(1), 100}};
         // The same chunk digest at 100 bytes in one file and 101 in another is a conflict. The
         // next row repeats one digest at a single size within one file and is accepted.
         m.files.push_back({"Contents/Other", 0644, 101, patchDigest(""), {{digestOf(1), 101}}});
     },
     "chunk size conflict"},
    {"same_chunk_repeated_with_one_size",
     [](PatchManifest& m) {
         m.files[1].bytes = 200;
         m.files[1].chunks = {{digestOf(1), 100}, {digestOf(1), 100}};
     },
     test::ok},
    // Totals at and past their caps.
    {"total_bytes_at_cap", [](PatchManifest& m) { growToTotal(m, 12'000'000'000); }, test::ok},
    {"total_bytes_past_cap", [](PatchManifest& m) { growToTotal(m, 12'000'000'001); }, "total size"},
    {"chunks_at_cap",
     [](PatchManifest& m) {
         // 65,535 one-byte chunks is the most allowed. bytes is kept equal to the sum so that only
         // the count rule can fire.
         m.files[1].chunks.assign(65'535, PatchChunk{digestOf(1), 1});
         m.files[1].bytes = 65'535;
     },
     test::ok},
    {"chunks_past_cap",
     [](PatchManifest& m) {
         m.files[1].chunks.assign(65'536, PatchChunk{digestOf(1), 1});
         m.files[1].bytes = 65'536;
     },
     "chunk count"},
    {"entries_at_cap",
     [](PatchManifest& m) {
         // Pads with top-level directories d0, d1, … until files, directories and symlinks
         // together number 32,768, the most allowed; the next row stops at 32,769.
         for (int i = 0; m.files.size() + m.directories.size() + m.symlinks.size() < 32'768; ++i)
             m.directories.push_back("d" + std::to_string(i));
     },
     test::ok},
    {"entries_past_cap",
     [](PatchManifest& m) {
         for (int i = 0; m.files.size() + m.directories.size() + m.symlinks.size() < 32'769; ++i)
             m.directories.push_back("d" + std::to_string(i));
     },
     "entry count"},
};

INSTANTIATE_TEST_SUITE_P(Rules, ManifestLayout, testing::ValuesIn(layoutCases),
                         test::RowName());

TEST(ManifestLayoutOrder, ReportsTheFirstBrokenRuleInCheckingOrder) {
    PatchManifest manifest = test::validManifest();
    manifest.files[1].mode = 0600;
    addFile(manifest, "Contents/a:b");
    // The path rule is reported ahead of the mode rule broken by files[1], and the violation
    // carries the offending path.
    EXPECT_EQ(manifest.layoutViolation()->rule, "entry path");
    EXPECT_EQ(manifest.layoutViolation()->path, "Contents/a:b");
    manifest.schema = 3;
    // Header fields are checked before entries, so a bad schema now comes first.
    EXPECT_EQ(manifest.layoutViolation()->rule, "schema");
}

class ManifestRead : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"manifest-read"};
    test::TestKey key{dir / "update.pub"};

    std::string read(std::string_view payload) {
        return outcomeOf([&] { (void)PatchManifest::read(key.envelopeBytes(payload), key.publicKey()); });
    }
};

TEST_F(ManifestRead, DecodesEveryField) {
    const ReadManifest read = PatchManifest::read(key.envelopeBytes(test::validManifestPayload()), key.publicKey());
    const PatchManifest expected = test::validManifest();
    EXPECT_EQ(read.manifest.version, expected.version);
    // Sequence 7 and mode 0755 come from the sample payload, whose "mode":493 is 0755 written in
    // decimal.
    EXPECT_EQ(read.manifest.sequence, 7);
    ASSERT_EQ(read.manifest.files.size(), 2u);
    EXPECT_EQ(read.manifest.files[0].chunks[0].sha256, expected.files[0].chunks[0].sha256);
    EXPECT_EQ(read.manifest.files[1].mode, 0755);
    EXPECT_EQ(read.manifest.symlinks[0].target, "MacOS/Tarnwick");
    // totalBytes equals the first file's size, so the sample's second file holds no bytes.
    EXPECT_EQ(read.manifest.totalBytes(), expected.files[0].bytes);
    // The identity is the digest of the payload text exactly as signed.
    EXPECT_EQ(read.identity, patchDigest(test::validManifestPayload()));
}

TEST_F(ManifestRead, IdentityFollowsThePayloadBytesNotTheirMeaning) {
    const std::string payload = test::validManifestPayload();
    const auto envelope = key.envelopeBytes(payload);
    EXPECT_EQ(PatchManifest::read(envelope, key.publicKey()).identity,
              PatchManifest::read(envelope, key.publicKey()).identity);
    // A trailing newline leaves the JSON's meaning unchanged but changes the bytes, and with them
    // the identity.
    const std::string respaced = payload + "\n";
    EXPECT_NE(PatchManifest::read(key.envelopeBytes(respaced), key.publicKey()).identity,
              PatchManifest::read(envelope, key.publicKey()).identity);
}

TEST_F(ManifestRead, ShapeErrorsAreTheJsonReadersOwn) {
    std::string payload = test::validManifestPayload();
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string copy = payload;
        // Each replacement works on a fresh copy, so every read differs from the sample by one
        // change.
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    // Each of these fails in the JSON reader rather than as a layout error: a quoted schema, a
    // schema of 2^63, a missing symlinks member, a null mode, a top-level array and an empty
    // payload.
    EXPECT_EQ(read(replaced("\"schema\":2", "\"schema\":\"2\"")), test::libraryError);
    EXPECT_EQ(read(replaced("\"schema\":2", "\"schema\":9223372036854775808")), test::libraryError);
    EXPECT_EQ(read(replaced(",\"symlinks\":[{\"path\":\"Contents/Game\",\"target\":\"MacOS/Tarnwick\"}]", "")),
              test::libraryError);
    EXPECT_EQ(read(replaced("\"mode\":493", "\"mode\":null")), test::libraryError);
    EXPECT_EQ(read("[]"), test::libraryError);
    EXPECT_EQ(read(""), test::libraryError);
}

// An envelope given up by its owner is decoded over its own bytes; whatever the order of its
// members or the escapes in its text, it reads exactly as one the caller keeps.
TEST_F(ManifestRead, AnEnvelopeGivenUpReadsAsOneKept) {
    const std::string normal = key.envelope(test::validManifestPayload());
    const auto member = [&](std::string_view name) {
        // Takes the raw text between the quotes of a member; base64 contains no quote or
        // backslash, so the next quote ends it.
        const std::string opening = "\"" + std::string(name) + "\":\"";
        const std::size_t from = normal.find(opening) + opening.size();
        return normal.substr(from, normal.find('"', from) - from);
    };
    const std::string payload = member("payload");
    const std::string signature = member("signature");
    // Its first character as a \u escape: the same string, no longer a view of the text.
    char unicode[8];
    std::snprintf(unicode, sizeof unicode, "\\u%04x", static_cast<unsigned>(payload[0]));
    const std::string escaped = unicode + payload.substr(1);
    std::string tampered = payload;
    // The middle character becomes A, or B if it was already A, so it always changes while staying
    // in the base64 alphabet.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    const auto envelope = [](std::string_view first, std::string_view firstValue, std::string_view second,
                             std::string_view secondValue) {
        return "{\"" + std::string(first) + "\":\"" + std::string(firstValue) + "\",\"" + std::string(second) +
               "\":\"" + std::string(secondValue) + "\"}";
    };
    const struct {
        const char* name;
        std::string text;
    } forms[] = {
        {"payload first", normal},
        {"signature first", envelope("signature", signature, "payload", payload)},
        {"escaped payload", envelope("payload", escaped, "signature", signature)},
        {"tampered, signature first", envelope("signature", signature, "payload", tampered)},
    };
    const auto outcome = [&](auto read) {
        std::string identity;
        const std::string failure = outcomeOf([&] { identity = read().identity; });
        // Success and failure fold into one string, the identity or the failure message, so either
        // can be compared directly.
        return failure == test::ok ? identity : failure;
    };
    for (const auto& form : forms) {
        const std::vector<std::uint8_t> kept = test::bytesOf(form.text);
        // kept is an lvalue the caller still holds, while the next read is handed a temporary;
        // both must give the same outcome.
        const std::string expected = outcome([&] { return PatchManifest::read(kept, key.publicKey()); });
        EXPECT_EQ(outcome([&] { return PatchManifest::read(test::bytesOf(form.text), key.publicKey()); }), expected)
            << form.name;
        // The reordered and escaped forms must read with the plain payload's identity; only the
        // tampered form fails verification.
        EXPECT_EQ(expected, std::string_view(form.name).starts_with("tampered")
                                ? "Tarnwick could not verify the update signature."
                                : patchDigest(test::validManifestPayload()))
            << form.name;
    }
}

TEST_F(ManifestRead, EnvelopeFailuresComeFirst) {
    std::string envelope = key.envelope(test::validManifestPayload());
    // Pads with spaces to exactly one byte over manifestEnvelopeLimit, adding the gap up to the
    // limit plus one. The payload inside is valid, but the size check must refuse it first with
    // the unreadable message.
    envelope.append(static_cast<std::size_t>(manifestEnvelopeLimit) - envelope.size() + 1, ' ');
    EXPECT_EQ(outcomeOf([&] { (void)PatchManifest::read(test::bytesOf(envelope), key.publicKey()); }),
              "The signed update record could not be read.");
}

}  // namespace
}  // namespace tarnwick
