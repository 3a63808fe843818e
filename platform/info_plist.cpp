#include "platform/info_plist.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace tarnwick::platform {

namespace {

// A property list larger than this is not an Info.plist the launcher will parse.
constexpr std::size_t infoPlistReadCap = 4u << 20;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
struct CharFree {
    void operator()(char* text) const { std::free(text); }
};

std::optional<std::vector<std::uint8_t>> readInfoPlist(const std::filesystem::path& bundle) {
    const std::filesystem::path path = bundle / "Contents" / "Info.plist";
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    try {
        auto bytes = readUpTo(fd.get(), infoPlistReadCap + 1);
        if (bytes.size() > infoPlistReadCap) return std::nullopt;
        return bytes;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// A top-level text value of the bundle's Info.plist.
std::optional<std::string> infoPlistString(const std::filesystem::path& bundle, const char* key) {
    const auto bytes = readInfoPlist(bundle);
    if (!bytes || bytes->empty()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes->data()), static_cast<uint32_t>(bytes->size()), &root);
    const std::unique_ptr<void, PlistFree> owner(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    const plist_t value = plist_dict_get_item(root, key);
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(value, &text);
    const std::unique_ptr<char, CharFree> textOwner(text);
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) {
    return infoPlistString(bundle, "CFBundleIdentifier");
}

std::optional<std::string> bundleExecutable(const std::filesystem::path& bundle) {
    return infoPlistString(bundle, "CFBundleExecutable");
}

}  // namespace tarnwick::platform
