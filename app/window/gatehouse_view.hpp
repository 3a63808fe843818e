#pragma once
#include <QImage>
#include <QWidget>

namespace tarnwick::window {

// The title artwork across the top of the window: the picture scaled to cover the whole view
// (centred across, 53 % of what overflows vertically lying below the view), darkened by an
// ink gradient towards the lower left. Without a picture only the ink and the gradient show.
class GatehouseView : public QWidget {
public:
    explicit GatehouseView(QImage artwork, QWidget* parent = nullptr);

    // Where the whole picture is drawn in a view of `bounds` (top-left coordinates).
    [[nodiscard]] static QRectF coverRect(QSizeF bounds, QSizeF image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage artwork_;
};

}  // namespace tarnwick::window
