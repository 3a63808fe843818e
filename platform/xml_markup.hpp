#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The target of the XML declaration (<?xml version="1.0"?>), the one processing instruction
// that is no instruction to anyone.
inline constexpr std::string_view xmlDeclarationTarget = "xml";

// How much markup a document may hold before it is refused unread by a library.
struct MarkupLimits {
    std::uint64_t elements = 0;  // start tags, empty elements included
    std::uint64_t nesting = 0;   // levels, the root element being level 1
};

// Character data as written (references still to be replaced), or a CDATA section, which is
// taken literally.
enum class TextForm { characters, characterData };

// What a document holds, handed out in document order; each answer says whether the
// document may still be accepted. Comments are skipped, since no reader gives them meaning.
class MarkupHandler {
public:
    MarkupHandler() = default;
    MarkupHandler(const MarkupHandler&) = delete;
    MarkupHandler& operator=(const MarkupHandler&) = delete;
    virtual ~MarkupHandler() = default;

    virtual bool element(std::string_view /*name*/) { return true; }
    // An attribute of the element handed out last; the value as written between its quotes.
    virtual bool attribute(std::string_view /*name*/, std::string_view /*value*/) { return true; }
    virtual bool text(std::string_view /*content*/, TextForm /*form*/) { return true; }
    virtual bool processingInstruction(std::string_view /*target*/, std::string_view /*body*/) { return true; }
    virtual bool doctype(std::string_view /*declaration*/) { return true; }
};

// A strict reading of `document` as UTF-8 XML, made before a library parses the same bytes,
// so that what the library would build is known first. True only for one root element,
// properly nested and within `limits`, with nothing around it but whitespace, comments,
// processing instructions and a document type declaration without an internal subset; start
// tags whose attributes are quoted and hold no "<"; references only to the predefined
// entities or to characters; an XML declaration naming no encoding but UTF-8; and every part
// accepted by `handler`. Anything this reading cannot classify is refused rather than
// guessed at, so a library can never see an element that was not counted.
bool scanMarkup(std::string_view document, const MarkupLimits& limits, MarkupHandler& handler);

// `raw` (character data or an attribute value that scanMarkup accepted) with its references
// replaced by the characters they stand for.
std::string replaceReferences(std::string_view raw);

}  // namespace tarnwick::platform
