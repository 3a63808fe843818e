#include "app/lettering.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "platform/xml_markup.hpp"

namespace tarnwick::app {

namespace {

// Lettering is a few shapes and a gradient. Far more than that is not ours, and the renderer
// builds and walks its tree recursively.
constexpr platform::MarkupLimits letteringMarkup{.elements = 4096, .nesting = 32};

// Elements that draw or run something from elsewhere, whatever their attributes say.
constexpr std::array<std::string_view, 3> foreignElements{"image", "script", "foreignobject"};
// Attributes whose value is a reference to fetch.
constexpr std::array<std::string_view, 2> referenceAttributes{"href", "src"};
constexpr std::string_view cssImport = "@import";
constexpr std::string_view cssUrl = "url";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// The name without its namespace prefix, in lower case.
std::string localName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return lowerCase(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

bool isIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// "#id": an element of this very document.
bool isFragment(std::string_view reference) {
    return reference.size() > 1 && reference.front() == '#' &&
           std::all_of(reference.begin() + 1, reference.end(), isIdCharacter);
}

bool isCssSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// CSS (a style element or attribute, or a presentation attribute) that could fetch
// something: an import, a url() whose first character is not "#", or an escape.
bool stylingRefersOutside(std::string_view styling) {
    const std::string text = lowerCase(styling);
    if (text.find('\\') != std::string::npos || text.find(cssImport) != std::string::npos) return true;
    for (std::size_t at = text.find(cssUrl); at != std::string::npos; at = text.find(cssUrl, at + 1)) {
        std::size_t next = at + cssUrl.size();
        while (next < text.size() && isCssSpace(text[next])) ++next;
        if (next >= text.size() || text[next] != '(') continue;
        ++next;
        while (next < text.size() && (isCssSpace(text[next]) || text[next] == '"' || text[next] == '\'')) ++next;
        if (next >= text.size() || text[next] != '#') return true;
    }
    return false;
}

class SelfContained : public platform::MarkupHandler {
public:
    bool element(std::string_view name) override {
        return std::find(foreignElements.begin(), foreignElements.end(), localName(name)) == foreignElements.end();
    }
    bool attribute(std::string_view name, std::string_view value) override {
        const std::string text = platform::replaceReferences(value);
        const bool reference =
            std::find(referenceAttributes.begin(), referenceAttributes.end(), localName(name)) != referenceAttributes.end();
        return reference ? isFragment(text) : !stylingRefersOutside(text);
    }
    bool text(std::string_view content, platform::TextForm form) override {
        return !stylingRefersOutside(form == platform::TextForm::characters ? platform::replaceReferences(content)
                                                                            : std::string(content));
    }
    // A style sheet can be linked by an instruction; only the XML declaration is plain.
    bool processingInstruction(std::string_view target, std::string_view /*body*/) override {
        return target == platform::xmlDeclarationTarget;
    }
    // A document type can declare entities that stand for files.
    bool doctype(std::string_view /*declaration*/) override { return false; }
};

}  // namespace

bool letteringIsSelfContained(std::string_view svg) {
    SelfContained handler;
    return platform::scanMarkup(svg, letteringMarkup, handler);
}

}  // namespace tarnwick::app
