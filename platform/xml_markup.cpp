#include "platform/xml_markup.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace tarnwick::platform {

namespace {

constexpr std::string_view commentOpen = "<!--";
constexpr std::string_view commentClose = "-->";
constexpr std::string_view characterDataOpen = "<![CDATA[";
constexpr std::string_view characterDataClose = "]]>";
constexpr std::string_view doctypeOpen = "<!DOCTYPE";
constexpr std::string_view instructionOpen = "<?";
constexpr std::string_view instructionClose = "?>";
constexpr std::string_view endTagOpen = "</";
constexpr std::string_view emptyTagClose = "/>";
// Longer references than these spell no character XML allows.
constexpr std::size_t longestDecimalReference = 7;      // 1114111
constexpr std::size_t longestHexadecimalReference = 6;  // 10FFFF

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameStart(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || byte >= 0x80;
}

bool isNameCharacter(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool isWhitespace(std::string_view text) { return std::all_of(text.begin(), text.end(), isSpace); }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A character XML lets a document hold.
bool isDocumentCharacter(std::uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

std::optional<std::uint32_t> digitsValue(std::string_view digits, std::uint32_t base, std::size_t longest) {
    if (digits.empty() || digits.size() > longest) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

// The character a reference's name ("amp", "#60", "#x3C") stands for; none for any other.
std::optional<std::uint32_t> referencedCharacter(std::string_view name) {
    if (name.starts_with("#x")) {
        const auto code = digitsValue(name.substr(2), 16, longestHexadecimalReference);
        return code && isDocumentCharacter(*code) ? code : std::nullopt;
    }
    if (name.starts_with('#')) {
        const auto code = digitsValue(name.substr(1), 10, longestDecimalReference);
        return code && isDocumentCharacter(*code) ? code : std::nullopt;
    }
    if (name == "amp") return '&';
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "apos") return '\'';
    if (name == "quot") return '"';
    return std::nullopt;
}

// Calls `each(text before, character)` for every reference in `raw`, then `each(rest, none)`;
// false at the first reference that is malformed or names no character.
template <typename Each>
bool forEachReference(std::string_view raw, Each&& each) {
    while (true) {
        const std::size_t ampersand = raw.find('&');
        if (ampersand == std::string_view::npos) {
            each(raw, std::optional<std::uint32_t>());
            return true;
        }
        const std::size_t semicolon = raw.find(';', ampersand);
        if (semicolon == std::string_view::npos) return false;
        const auto code = referencedCharacter(raw.substr(ampersand + 1, semicolon - ampersand - 1));
        if (!code) return false;
        each(raw.substr(0, ampersand), code);
        raw.remove_prefix(semicolon + 1);
    }
}

bool referencesValid(std::string_view raw) {
    return forEachReference(raw, [](std::string_view, std::optional<std::uint32_t>) {});
}

void appendUtf8(std::string& out, std::uint32_t code) {
    const auto byte = [](std::uint32_t value) { return static_cast<char>(value); };
    if (code < 0x80) {
        out += byte(code);
    } else if (code < 0x800) {
        out += byte(0xC0 | (code >> 6));
        out += byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += byte(0xE0 | (code >> 12));
        out += byte(0x80 | ((code >> 6) & 0x3F));
        out += byte(0x80 | (code & 0x3F));
    } else {
        out += byte(0xF0 | (code >> 18));
        out += byte(0x80 | ((code >> 12) & 0x3F));
        out += byte(0x80 | ((code >> 6) & 0x3F));
        out += byte(0x80 | (code & 0x3F));
    }
}

// A cursor over part of the document.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    [[nodiscard]] bool atEnd() const { return position_ >= text_.size(); }
    [[nodiscard]] char peek() const { return atEnd() ? '\0' : text_[position_]; }
    [[nodiscard]] std::size_t position() const { return position_; }
    [[nodiscard]] bool startsWith(std::string_view prefix) const { return text_.substr(position_).starts_with(prefix); }

    bool skip(std::string_view prefix) {
        if (!startsWith(prefix)) return false;
        position_ += prefix.size();
        return true;
    }
    // True when at least one whitespace character was passed.
    bool skipSpace() {
        const std::size_t before = position_;
        while (!atEnd() && isSpace(text_[position_])) ++position_;
        return position_ != before;
    }
    std::string_view name() {
        if (atEnd() || !isNameStart(text_[position_])) return {};
        const std::size_t start = position_;
        while (!atEnd() && isNameCharacter(text_[position_])) ++position_;
        return text_.substr(start, position_ - start);
    }
    // What lies before the next `marker`, which is passed; none when there is no such marker.
    std::optional<std::string_view> until(std::string_view marker) {
        const std::size_t found = text_.find(marker, position_);
        if (found == std::string_view::npos) return std::nullopt;
        const std::string_view before = text_.substr(position_, found - position_);
        position_ = found + marker.size();
        return before;
    }
    // Everything up to the next "<" or the end.
    std::string_view upToMarkup() {
        const std::size_t found = std::min(text_.find('<', position_), text_.size());
        const std::string_view before = text_.substr(position_, found - position_);
        position_ = found;
        return before;
    }
    // A quoted value whose quotes are both passed; none when unterminated or holding "<".
    std::optional<std::string_view> quoted() {
        const char quote = peek();
        if (quote != '"' && quote != '\'') return std::nullopt;
        const std::size_t close = text_.find(quote, position_ + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view value = text_.substr(position_ + 1, close - position_ - 1);
        if (value.find('<') != std::string_view::npos) return std::nullopt;
        position_ = close + 1;
        return value;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

struct Attribute {
    std::string_view name;
    std::string_view value;
};

// name S? = S? quoted value, its references valid.
std::optional<Attribute> readAttribute(Cursor& cursor) {
    const std::string_view name = cursor.name();
    if (name.empty()) return std::nullopt;
    cursor.skipSpace();
    if (!cursor.skip("=")) return std::nullopt;
    cursor.skipSpace();
    const auto value = cursor.quoted();
    if (!value || !referencesValid(*value)) return std::nullopt;
    return Attribute{name, *value};
}

// The XML declaration's pseudo-attributes: a reader of bytes can follow only UTF-8 (or no
// encoding named, which means UTF-8); under another encoding the same bytes are other markup.
bool declaresUtf8(std::string_view body) {
    Cursor cursor(body);
    while (true) {
        const bool spaced = cursor.skipSpace();
        if (cursor.atEnd()) return true;
        if (!spaced) return false;
        const auto attribute = readAttribute(cursor);
        if (!attribute) return false;
        if (attribute->name == "encoding" && !equalIgnoringCase(attribute->value, "UTF-8")) return false;
    }
}

class Scanner {
public:
    Scanner(std::string_view document, const MarkupLimits& limits, MarkupHandler& handler)
        : cursor_(document), limits_(limits), handler_(handler) {}

    bool accepted() {
        while (!cursor_.atEnd())
            if (!step()) return false;
        return stage_ == Stage::epilog;
    }

private:
    // Where the reading stands: before the root (a document type declaration still
    // allowed, or already seen), within the root, or after it.
    enum class Stage { prolog, prologAfterDoctype, root, epilog };

    bool step() {
        if (cursor_.peek() != '<') return characters();
        if (cursor_.startsWith(commentOpen)) return comment();
        if (cursor_.startsWith(characterDataOpen)) return characterData();
        if (cursor_.startsWith(doctypeOpen)) return doctype();
        if (cursor_.startsWith(instructionOpen)) return processingInstruction();
        if (cursor_.startsWith(endTagOpen)) return endTag();
        return startTag();
    }

    // Outside the root only whitespace; inside it, no "]]>" and only known references.
    bool characters() {
        const std::string_view content = cursor_.upToMarkup();
        if (open_.empty()) return isWhitespace(content);
        if (content.find(characterDataClose) != std::string_view::npos || !referencesValid(content)) return false;
        return handler_.text(content, TextForm::characters);
    }

    // "--" may appear only where it ends the comment.
    bool comment() {
        cursor_.skip(commentOpen);
        const auto body = cursor_.until(commentClose);
        return body && body->find("--") == std::string_view::npos && !body->ends_with('-');
    }

    bool characterData() {
        if (open_.empty()) return false;
        cursor_.skip(characterDataOpen);
        const auto body = cursor_.until(characterDataClose);
        return body && handler_.text(*body, TextForm::characterData);
    }

    // Only before the root, once, and without an internal subset. It ends at the first ">"
    // outside a double-quoted literal; anything that could make two readers disagree about
    // where that is ("[", "]", "<", a single quote, ">" inside a literal) refuses the document.
    bool doctype() {
        if (stage_ != Stage::prolog) return false;
        stage_ = Stage::prologAfterDoctype;
        cursor_.skip(doctypeOpen);
        if (!cursor_.skipSpace()) return false;
        const auto body = cursor_.until(">");
        if (!body || body->find_first_of("[]<'") != std::string_view::npos) return false;
        if (std::count(body->begin(), body->end(), '"') % 2 != 0) return false;
        return handler_.doctype(*body);
    }

    // The XML declaration only at the very start and only as "xml"; the target spelt in any
    // other case is reserved.
    bool processingInstruction() {
        const std::size_t start = cursor_.position();
        cursor_.skip(instructionOpen);
        const std::string_view target = cursor_.name();
        if (target.empty() || (!cursor_.startsWith(instructionClose) && !isSpace(cursor_.peek()))) return false;
        const auto body = cursor_.until(instructionClose);
        if (!body) return false;
        const bool declaration = equalIgnoringCase(target, xmlDeclarationTarget);
        if (declaration && (start != 0 || target != xmlDeclarationTarget || !declaresUtf8(*body))) return false;
        return handler_.processingInstruction(target, *body);
    }

    bool endTag() {
        cursor_.skip(endTagOpen);
        const std::string_view name = cursor_.name();
        cursor_.skipSpace();
        if (name.empty() || !cursor_.skip(">") || open_.empty() || open_.back() != name) return false;
        open_.pop_back();
        if (open_.empty()) stage_ = Stage::epilog;
        return true;
    }

    bool startTag() {
        cursor_.skip("<");
        const std::string_view name = cursor_.name();
        if (name.empty() || stage_ == Stage::epilog) return false;
        if (++elements_ > limits_.elements || open_.size() + 1 > limits_.nesting) return false;
        stage_ = Stage::root;
        if (!handler_.element(name)) return false;
        while (true) {
            const bool spaced = cursor_.skipSpace();
            if (cursor_.skip(emptyTagClose)) {
                if (open_.empty()) stage_ = Stage::epilog;
                return true;
            }
            if (cursor_.skip(">")) {
                open_.push_back(name);
                return true;
            }
            if (!spaced) return false;
            const auto attribute = readAttribute(cursor_);
            if (!attribute || !handler_.attribute(attribute->name, attribute->value)) return false;
        }
    }

    Cursor cursor_;
    const MarkupLimits& limits_;
    MarkupHandler& handler_;
    Stage stage_ = Stage::prolog;
    std::vector<std::string_view> open_;  // names of the open elements, at most limits_.nesting
    std::uint64_t elements_ = 0;
};

}  // namespace

bool scanMarkup(std::string_view document, const MarkupLimits& limits, MarkupHandler& handler) {
    return Scanner(document, limits, handler).accepted();
}

std::string replaceReferences(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    forEachReference(raw, [&](std::string_view before, std::optional<std::uint32_t> code) {
        out += before;
        if (code) appendUtf8(out, *code);
    });
    return out;
}

}  // namespace tarnwick::platform
