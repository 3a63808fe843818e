#pragma once
#include <QColor>

namespace tarnwick::window {

// The launcher's three colours (sRGB). Function-local statics: created once, on first use,
// safely from any thread.
inline const QColor& ivory() {
    static const QColor colour = QColor::fromRgbF(0.97f, 0.92f, 0.81f);
    return colour;
}
inline const QColor& gold() {
    static const QColor colour = QColor::fromRgbF(0.87f, 0.73f, 0.48f);
    return colour;
}
inline const QColor& ink() {
    static const QColor colour = QColor::fromRgbF(0.06f, 0.105f, 0.1f);
    return colour;
}

// A colour at another opacity.
inline QColor withAlpha(const QColor& colour, float alpha) {
    QColor faded = colour;
    faded.setAlphaF(alpha);
    return faded;
}

}  // namespace tarnwick::window
