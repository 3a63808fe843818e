#include "platform/info_plist.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/xml_markup.hpp"

namespace tarnwick::platform {

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};

constexpr std::string_view binaryMagic = "bplist00";
constexpr std::size_t binaryTrailerBytes = 32;

std::uint64_t bigEndian(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
    return value;
}

// The structure of a binary property list, read only as far as needed to know how many
// objects the parser would build: libplist copies an object for every reference to it, so
// a few kilobytes of shared references can expand to billions of objects.
class BinaryPlistShape {
public:
    explicit BinaryPlistShape(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool withinLimits() {
        if (bytes_.size() < binaryMagic.size() + binaryTrailerBytes) return false;
        const std::uint8_t* trailer = bytes_.data() + bytes_.size() - binaryTrailerBytes;
        offsetWidth_ = trailer[6];
        referenceWidth_ = trailer[7];
        objectCount_ = bigEndian(trailer + 8, 8);
        const std::uint64_t top = bigEndian(trailer + 16, 8);
        offsetTable_ = bigEndian(trailer + 24, 8);
        const std::uint64_t tableEnd = bytes_.size() - binaryTrailerBytes;
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8) return false;
        if (objectCount_ == 0 || objectCount_ > PlistLimits::maxObjects || top >= objectCount_) return false;
        if (offsetTable_ > tableEnd || (tableEnd - offsetTable_) / offsetWidth_ < objectCount_) return false;
        expanded_.assign(objectCount_, unknown);
        std::uint64_t total = 0;
        return expand(top, 1, total);
    }

private:
    static constexpr std::uint64_t unknown = UINT64_MAX;
    static constexpr std::uint64_t inProgress = UINT64_MAX - 1;

    std::span<const std::uint8_t> bytes_;
    std::uint64_t offsetWidth_ = 0;
    std::uint64_t referenceWidth_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t offsetTable_ = 0;
    std::vector<std::uint64_t> expanded_;  // objects built for each object, once known

    // The references an array, set or dictionary holds, or none for any other object.
    // False when the object lies outside the object area.
    bool children(std::uint64_t object, std::vector<std::uint64_t>& out) const {
        out.clear();
        const std::uint64_t offset = bigEndian(bytes_.data() + offsetTable_ + object * offsetWidth_, offsetWidth_);
        if (offset < binaryMagic.size() || offset >= offsetTable_) return false;
        const std::uint8_t marker = bytes_[offset];
        const unsigned kind = marker >> 4;
        const bool container = kind == 0xA || kind == 0xB || kind == 0xC || kind == 0xD;
        if (!container) return true;
        std::uint64_t count = marker & 0x0F;
        std::uint64_t cursor = offset + 1;
        if (count == 0x0F) {  // the count follows as an integer object
            if (cursor >= offsetTable_ || (bytes_[cursor] >> 4) != 0x1) return false;
            const std::uint64_t width = std::uint64_t{1} << (bytes_[cursor] & 0x0F);
            if (width > 8 || offsetTable_ - cursor - 1 < width) return false;
            count = bigEndian(bytes_.data() + cursor + 1, width);
            cursor += 1 + width;
        }
        const std::uint64_t references = kind == 0xD ? count * 2 : count;
        if (count > PlistLimits::maxObjects || (offsetTable_ - cursor) / referenceWidth_ < references) return false;
        out.reserve(references);
        for (std::uint64_t i = 0; i < references; ++i) {
            const std::uint64_t reference = bigEndian(bytes_.data() + cursor + i * referenceWidth_, referenceWidth_);
            if (reference >= objectCount_) return false;
            out.push_back(reference);
        }
        return true;
    }

    // Adds the objects built for `object` (nested at `depth`) to `total`; false past a limit.
    bool expand(std::uint64_t object, std::uint64_t depth, std::uint64_t& total) {
        if (depth > PlistLimits::maxNesting || expanded_[object] == inProgress) return false;
        if (expanded_[object] != unknown) {
            total += expanded_[object];
            return total <= PlistLimits::maxObjects;
        }
        std::vector<std::uint64_t> references;
        if (!children(object, references)) return false;
        expanded_[object] = inProgress;
        std::uint64_t own = 1;
        for (const std::uint64_t child : references)
            if (!expand(child, depth + 1, own)) return false;
        expanded_[object] = own;
        total += own;
        return total <= PlistLimits::maxObjects;
    }
};

// An XML property list, read strictly first: every element counts as an object and open
// elements nest. A comment, CDATA section, processing instruction or document type
// declaration is one unit to the reading, so closing tags hidden in one cannot pay for the
// opening tags around it; and whatever the reading cannot classify is refused, since the
// parser might see elements in it.
bool xmlWithinLimits(std::span<const std::uint8_t> bytes) {
    MarkupHandler counted;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return scanMarkup(text, {PlistLimits::maxObjects, PlistLimits::maxNesting}, counted);
}

bool withinParserLimits(std::span<const std::uint8_t> bytes) {
    const bool binary = bytes.size() >= binaryMagic.size() &&
                        std::equal(binaryMagic.begin(), binaryMagic.end(), bytes.begin());
    return binary ? BinaryPlistShape(bytes).withinLimits() : xmlWithinLimits(bytes);
}

}  // namespace

std::optional<std::string> plistString(std::span<const std::uint8_t> bytes, const char* key) {
    if (bytes.empty() || bytes.size() > infoPlistReadCap || !withinParserLimits(bytes)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    const std::unique_ptr<void, PlistFree> owner(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    const plist_t value = plist_dict_get_item(root, key);
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    // The pointer form: the copying getter asserts (ending the process) on a string that
    // holds a NUL byte, which a hostile list can carry. Such a value is no text we accept.
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text, static_cast<std::size_t>(length));
    if (view.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(view);
}

std::optional<std::vector<std::uint8_t>> readInfoPlist(const Directory& bundle) {
    const UniqueFd fd = bundle.openFile(infoPlistPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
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

std::optional<std::string> bundleString(const Directory& bundle, const char* key) {
    const auto bytes = readInfoPlist(bundle);
    return bytes ? plistString(*bytes, key) : std::nullopt;
}

std::optional<std::string> bundleExecutable(const std::filesystem::path& bundle) {
    try {
        return bundleString(Directory::open(bundle), "CFBundleExecutable");
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace tarnwick::platform
