#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>

#include "app/window/colours.hpp"
#include "app/window/gatehouse_view.hpp"

namespace tarnwick::window {
namespace {

const QSize viewSize(620, 273);

struct CoverCase {
    const char* name;
    QSize image;
    QRectF drawn;
};

class Cover : public testing::TestWithParam<CoverCase> {};

// Covers the view, centred across, 53 % of the vertical overflow below the view (in top-left
// coordinates the picture starts 47 % of the overflow above the view).
TEST_P(Cover, ScalesToCoverAndPlacesTheOverflow) {
    const QRectF drawn = GatehouseView::coverRect(viewSize, GetParam().image);
    EXPECT_NEAR(drawn.x(), GetParam().drawn.x(), 1e-9);
    EXPECT_NEAR(drawn.y(), GetParam().drawn.y(), 1e-9);
    EXPECT_NEAR(drawn.width(), GetParam().drawn.width(), 1e-9);
    EXPECT_NEAR(drawn.height(), GetParam().drawn.height(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    AspectRatios, Cover,
    testing::Values(CoverCase{"same_aspect", {1240, 546}, {0, 0, 620, 273}},
                    CoverCase{"tall", {100, 200}, {0, (273.0 - 1240.0) * 0.47, 620, 1240}},
                    CoverCase{"wide", {400, 100}, {(620.0 - 1092.0) * 0.5, 0, 1092, 273}},
                    CoverCase{"square_smaller_than_view", {10, 10}, {0, (273.0 - 620.0) * 0.47, 620, 620}}),
    [](const auto& row) { return std::string(row.param.name); });

QImage rendered(QImage artwork) {
    GatehouseView view(std::move(artwork));
    view.resize(viewSize);
    QImage picture(viewSize, QImage::Format_RGB32);
    view.render(&picture);
    return picture;
}

// An image split in two colours at a fraction of its height (or width).
QImage split(QSize size, double fraction, bool acrossRows) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QPainter painter(&image);
    if (acrossRows)
        painter.fillRect(QRectF(0, 0, size.width(), size.height() * fraction), Qt::red);
    else
        painter.fillRect(QRectF(0, 0, size.width() * fraction, size.height()), Qt::red);
    return image;
}

bool reddish(QRgb pixel) { return qRed(pixel) > qBlue(pixel) + 20; }
bool bluish(QRgb pixel) { return qBlue(pixel) > qRed(pixel) + 20; }

// The ink gradient over `under` at `alpha`, as the pixel should come out.
QRgb blended(QColor under, float alpha) {
    const QColor over = ink();
    const auto mix = [&](float a, float b) { return static_cast<int>(std::lround((a * alpha + b * (1 - alpha)) * 255)); };
    return qRgb(mix(over.redF(), under.redF()), mix(over.greenF(), under.greenF()), mix(over.blueF(), under.blueF()));
}

void expectNear(QRgb actual, QRgb expected, const char* where) {
    SCOPED_TRACE(where);
    EXPECT_NEAR(qRed(actual), qRed(expected), 4);
    EXPECT_NEAR(qGreen(actual), qGreen(expected), 4);
    EXPECT_NEAR(qBlue(actual), qBlue(expected), 4);
}

TEST(GatehouseDrawing, ATallPictureOverflowsMostlyBelow) {
    // Drawn 620 x 1240 from y = -454.5: the colour change at half its height falls at y = 165.5.
    const QImage picture = rendered(split({100, 200}, 0.5, true));
    EXPECT_TRUE(reddish(picture.pixel(310, 162)));
    EXPECT_TRUE(bluish(picture.pixel(310, 169)));
}

TEST(GatehouseDrawing, AWidePictureIsCentredAcross) {
    // Drawn 1092 x 273 from x = -236: a change at a third of its width falls at x = 128.
    const QImage picture = rendered(split({400, 100}, 1.0 / 3.0, false));
    EXPECT_TRUE(reddish(picture.pixel(125, 130)));
    EXPECT_TRUE(bluish(picture.pixel(131, 130)));
}

TEST(GatehouseDrawing, TheGradientDarkensTowardsTheLowerLeft) {
    QImage white(viewSize, QImage::Format_RGB32);
    white.fill(Qt::white);
    const QImage picture = rendered(white);
    expectNear(picture.pixel(0, viewSize.height() - 1), blended(Qt::white, 0.92f), "lower left");
    expectNear(picture.pixel(viewSize.width() - 1, 0), blended(Qt::white, 0.04f), "upper right");
    // Along the 35-degree line through the centre the gradient is half way.
    expectNear(picture.pixel(310, 136), blended(Qt::white, 0.48f), "centre");
}

TEST(GatehouseDrawing, WithoutAPictureOnlyInkShows) {
    for (const QImage& artwork : {QImage(), QImage(0, 10, QImage::Format_RGB32), QImage(10, 0, QImage::Format_RGB32)}) {
        const QImage picture = rendered(artwork);
        for (const QPoint corner : {QPoint(0, 0), QPoint(619, 0), QPoint(0, 272), QPoint(619, 272), QPoint(310, 136)})
            expectNear(picture.pixel(corner), ink().rgb(), "corner");
    }
}

}  // namespace
}  // namespace tarnwick::window
