#pragma once
#include <string>
#include <string_view>

namespace tarnwick {

// `raw` (a path or a name from disk, a record or the command line) as text that is safe to
// show on a terminal. Printable UTF-8 is kept as it is; a backslash becomes "\\"; every byte
// of a control, format, separator (other than the ASCII space), surrogate, private-use or
// unassigned character, and every byte that is not part of valid UTF-8, becomes "\xNN". A
// hostile name therefore cannot move the cursor, recolour or retitle the terminal, reorder
// what follows it, or pass for another name through an invisible character.
std::string printableName(std::string_view raw);

}  // namespace tarnwick
