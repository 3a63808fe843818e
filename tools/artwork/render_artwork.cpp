// render_artwork: draws one of our SVG pictures into a JPEG at a given size. The build uses
// it to make the launcher window's title artwork from its source drawing.
//
//   render_artwork IN.svg OUT.jpg WIDTH HEIGHT
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdlib>
#include <iostream>
#include <string>

#include "records/printable.hpp"

namespace {

constexpr int jpegQuality = 90;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "Usage: render_artwork IN.svg OUT.jpg WIDTH HEIGHT\n";
        return 2;
    }
    // Text needs the font database, which needs an application; no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int toolkitArgc = 1;
    QGuiApplication application(toolkitArgc, argv);
    QSvgRenderer drawing{QString::fromLocal8Bit(argv[1])};
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    if (!drawing.isValid() || width <= 0 || height <= 0) {
        std::cerr << "render_artwork: cannot draw " << tarnwick::printableName(argv[1]) << '\n';
        return 1;
    }
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(Qt::black);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    drawing.render(&painter, QRectF(0, 0, width, height));
    painter.end();
    if (!picture.save(QString::fromLocal8Bit(argv[2]), "JPG", jpegQuality)) {
        std::cerr << "render_artwork: cannot write " << tarnwick::printableName(argv[2]) << '\n';
        return 1;
    }
    return 0;
}
