#include "app/window/gatehouse_view.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/window/colours.hpp"

namespace tarnwick::window {

namespace {

constexpr double gradientDegrees = 35.0;
constexpr float gradientStartAlpha = 0.92f;
constexpr float gradientEndAlpha = 0.04f;
// Share of the vertical overflow that lies below the view; the rest lies above it.
constexpr double overflowBelow = 0.53;

// A gradient over the whole of `bounds` along `degrees` (counter-clockwise from the x axis,
// y upwards as a viewer sees it): its ends are the projections of the two farthest corners,
// so the start colour sits exactly in the lower-left corner and the end colour in the
// upper-right one.
QLinearGradient gradientAcross(const QRectF& bounds, double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    // Top-left coordinates grow downwards, so "up" is negative y.
    const QPointF direction(std::cos(radians), -std::sin(radians));
    const double halfLength =
        (bounds.width() * std::abs(direction.x()) + bounds.height() * std::abs(direction.y())) / 2.0;
    const QPointF centre = bounds.center();
    QLinearGradient gradient(centre - direction * halfLength, centre + direction * halfLength);
    gradient.setColorAt(0.0, withAlpha(ink(), gradientStartAlpha));
    gradient.setColorAt(1.0, withAlpha(ink(), gradientEndAlpha));
    return gradient;
}

}  // namespace

GatehouseView::GatehouseView(QImage artwork, QWidget* parent) : QWidget(parent), artwork_(std::move(artwork)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QRectF GatehouseView::coverRect(QSizeF bounds, QSizeF image) {
    const double scale = std::max(bounds.width() / image.width(), bounds.height() / image.height());
    const QSizeF drawn = image * scale;
    // Top-left coordinates: the part above the view is the remaining 47 % of the overflow.
    const double x = (bounds.width() - drawn.width()) * 0.5;
    const double y = (bounds.height() - drawn.height()) * (1.0 - overflowBelow);
    return {QPointF(x, y), drawn};
}

void GatehouseView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF bounds = rect();
    painter.fillRect(bounds, ink());
    if (artwork_.width() > 0 && artwork_.height() > 0) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(coverRect(bounds.size(), artwork_.size()), artwork_);
    }
    painter.fillRect(bounds, gradientAcross(bounds, gradientDegrees));
}

}  // namespace tarnwick::window
