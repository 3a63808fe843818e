#pragma once
#include <string_view>

namespace tarnwick::app {

// Whether the lettering SVG may be handed to the renderer. The renderer would itself open
// whatever the document refers to (a picture, a style sheet, an entity's file; a FIFO among
// them would hold the window before it appears), so only a document that a strict reading
// finds referring to nothing outside itself qualifies: no document type declaration, no
// processing instruction but the XML declaration, no image, script or foreign-object
// element, every href naming a fragment of the document ("#id"), every CSS url() a fragment,
// no @import and no CSS escape (which could spell either); and no more markup than lettering
// needs.
[[nodiscard]] bool letteringIsSelfContained(std::string_view svg);

}  // namespace tarnwick::app
