/*
 * Builds the byte records the tree digests hash. Each public function hands its kind letter and
 * fields to one shared builder, so all three kinds share the same layout.
 */
#include "wire/tree_record.hpp"

#include <initializer_list>

#include "wire/modes.hpp"

namespace tarnwick::wire {

namespace {

std::string record(char kind, std::initializer_list<std::string_view> fields) {
    std::string text(1, kind);
    for (const std::string_view field : fields) {
        // The zero byte goes before each field, so a directory "a" becomes "D", zero, "a", line
        // feed.
        text += '\0';
        text += field;
    }
    text += '\n';
    return text;
}

}  // namespace

std::string directoryRecord(std::string_view path) { return record('D', {path}); }

std::string fileRecord(unsigned mode, std::string_view path, std::string_view digest) {
    // Only whether any execute bit is set is recorded, so 0755 and 0700 both give "1" and 0644
    // gives "0".
    return record('F', {isExecutable(mode) ? "1" : "0", path, digest});
}

std::string linkRecord(std::string_view path, std::string_view target) { return record('L', {path, target}); }

}  // namespace tarnwick::wire
