// Property lists as a bundle may carry them: bounded, then parsed. An XML list the bound
// lets through is parsed again here and measured, so a list the parser would build deeper
// or larger than the bound allows ends the run.
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/info_plist.hpp"
#include "platform/xml_markup.hpp"

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
struct IteratorFree {
    void operator()(plist_dict_iter iterator) const { std::free(iterator); }
};

// Objects in the tree below `node`, which lies at `depth`; stops counting past the bound.
std::uint64_t objectsBelow(plist_t node, std::uint64_t depth, std::uint64_t& deepest) {
    deepest = std::max(deepest, depth);
    if (depth > tarnwick::platform::PlistLimits::maxNesting) return 1;
    std::uint64_t objects = 1;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
            objects += objectsBelow(plist_array_get_item(node, i), depth + 1, deepest);
    } else if (plist_get_node_type(node) == PLIST_DICT) {
        plist_dict_iter raw = nullptr;
        plist_dict_new_iter(node, &raw);
        const std::unique_ptr<void, IteratorFree> iterator(raw);
        while (true) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, raw, &key, &value);
            std::free(key);
            if (value == nullptr) break;
            objects += objectsBelow(value, depth + 1, deepest);
        }
    }
    return objects;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarnwick::platform::PlistLimits;
    (void)tarnwick::platform::plistString({data, size}, "CFBundleIdentifier");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tarnwick::platform::MarkupHandler counted;
    if (text.starts_with("bplist00") ||
        !tarnwick::platform::scanMarkup(text, {PlistLimits::maxObjects, PlistLimits::maxNesting}, counted))
        return 0;
    plist_t raw = nullptr;
    plist_from_memory(text.data(), static_cast<std::uint32_t>(size), &raw);
    const std::unique_ptr<void, PlistFree> root(raw);
    if (raw == nullptr) return 0;
    std::uint64_t deepest = 0;
    if (objectsBelow(raw, 1, deepest) > PlistLimits::maxObjects || deepest > PlistLimits::maxNesting) std::abort();
    return 0;
}
