#include "app/window/launcher_window.hpp"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QFontDatabase>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QWindow>
#include <cmath>

#include "app/lettering.hpp"
#include "app/progress_display.hpp"
#include "app/window/colours.hpp"
#include "app/window/gatehouse_view.hpp"
#include "platform/directory.hpp"
#include "tree/file_nodes.hpp"

namespace tarnwick::window {

namespace {

constexpr int contentWidth = 620;
constexpr int contentHeight = 385;
constexpr const char* artworkResource = "corvelle-gatehouse.jpg";
constexpr const char* letteringResource = "tarnwick-lettering.svg";
// Anything larger is not artwork we ship; it is left out rather than read.
constexpr std::size_t largestArtworkFile = 16 << 20;
constexpr std::size_t largestLetteringFile = 1 << 20;
constexpr qint64 largestArtworkPixels = 8192LL * 8192LL;
// The bar counts in tenths of a percent, so a value like 99.9 is shown as such.
constexpr int barSteps = 1000;
constexpr double barStepsPerPercent = barSteps / 100.0;

// Frames are laid out with the origin at the lower left of the content, y upwards; the
// toolkit's origin is the upper left, y downwards.
QRect frameFromLowerLeft(int x, int y, int width, int height) {
    return {x, contentHeight - y - height, width, height};
}

// Font sizes are given in the same units as the frames, so they are pixel sizes here:
// the text keeps its proportions to the window on any screen density.
QFont systemFont(int pixelSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

bool digitsShareOneWidth(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit)
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero) return false;
    return true;
}

// The counter's digits must not make the text jitter as they change: the system font when
// its digits share one width (the usual case), otherwise the system's fixed-width font.
QFont monospacedDigitFont(int pixelSize) {
    QFont font = systemFont(pixelSize, QFont::Normal);
    if (digitsShareOneWidth(font)) return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(pixelSize);
    return fixed;
}

QLabel* textLabel(QWidget* parent, const char* name, const QRect& frame, const QFont& font, const QColor& colour) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setGeometry(frame);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// The bytes of one resource, read beneath the resources folder without following links or
// blocking on anything but a regular file; none when it is missing, unreadable or larger than
// `limit`.
std::optional<QByteArray> resourceBytes(const std::optional<std::filesystem::path>& resources, const char* name,
                                        std::size_t limit) {
    if (!resources) return std::nullopt;
    try {
        const auto bytes = readSlice(openRegular(platform::Directory::open(*resources), name), 0, limit + 1);
        if (bytes.empty() || bytes.size() > limit) return std::nullopt;
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The artwork, or a null image when it is missing, corrupt or implausibly large.
QImage artworkFrom(const std::optional<QByteArray>& bytes) {
    if (!bytes) return {};
    QBuffer buffer;
    buffer.setData(*bytes);
    QImageReader reader(&buffer, "jpg");
    const QSize size = reader.size();
    if (!size.isValid() || qint64{size.width()} * size.height() > largestArtworkPixels) return {};
    return reader.read();
}

// The lettering's SVG, or none when it is missing or refers to anything outside itself: the
// renderer would open such a reference on the main thread before the window shows.
std::optional<QByteArray> letteringFrom(const std::optional<QByteArray>& bytes) {
    if (!bytes) return std::nullopt;
    const std::string_view svg(bytes->constData(), static_cast<std::size_t>(bytes->size()));
    return app::letteringIsSelfContained(svg) ? bytes : std::nullopt;
}

// The lettering, drawn from its SVG scaled proportionally to fit and centred.
class LetteringView : public QWidget {
public:
    LetteringView(const QByteArray& svg, QWidget* parent) : QWidget(parent), renderer_(svg) {}

    [[nodiscard]] bool loaded() const { return renderer_.isValid() && !renderer_.defaultSize().isEmpty(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QRectF target(QPointF(), QSizeF(renderer_.defaultSize()).scaled(size(), Qt::KeepAspectRatio));
        target.moveCenter(QRectF(rect()).center());
        renderer_.render(&painter, target);
    }

private:
    QSvgRenderer renderer_;
};

}  // namespace

LauncherWindow::LauncherWindow(const std::optional<std::filesystem::path>& resources)
    : style_(QStyleFactory::create("Fusion")) {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setWindowTitle("Tarnwick Beta");
    setFixedSize(contentWidth, contentHeight);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ink());
    palette.setColor(QPalette::WindowText, ivory());
    palette.setColor(QPalette::Button, ink().lighter(180));
    palette.setColor(QPalette::ButtonText, ivory());
    palette.setColor(QPalette::Base, ink().lighter(160));
    palette.setColor(QPalette::Highlight, gold());
    palette.setColor(QPalette::ToolTipBase, ink());
    palette.setColor(QPalette::ToolTipText, ivory());
    setPalette(palette);
    setAutoFillBackground(true);
    addViews(artworkFrom(resourceBytes(resources, artworkResource, largestArtworkFile)),
             letteringFrom(resourceBytes(resources, letteringResource, largestLetteringFile)));
    bringToFront();
}

LauncherWindow::~LauncherWindow() = default;

void LauncherWindow::addViews(const QImage& artwork, const std::optional<QByteArray>& lettering) {
    auto* gatehouse = new GatehouseView(artwork, this);
    gatehouse->setObjectName("gatehouse");
    gatehouse->setGeometry(frameFromLowerLeft(0, 112, 620, 273));

    QFont titleFont = systemFont(10, QFont::DemiBold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 2.2);
    textLabel(this, "title", frameFromLowerLeft(31, 192, 320, 19), titleFont, gold())->setText("CORVELLE  /  BETA");

    if (lettering) {
        auto* view = new LetteringView(*lettering, this);
        if (view->loaded()) {
            view->setObjectName("lettering");
            view->setAccessibleName("Tarnwick");
            view->setGeometry(frameFromLowerLeft(32, 138, 245, 44));
        } else {
            delete view;
        }
    }

    auto* divider = new QWidget(this);
    divider->setObjectName("divider");
    divider->setGeometry(frameFromLowerLeft(0, 112, 620, 1));
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, withAlpha(gold(), 0.36f));
    divider->setPalette(dividerPalette);
    divider->setAutoFillBackground(true);

    status_ = textLabel(this, "status", frameFromLowerLeft(30, 52, 434, 36), systemFont(15, QFont::Medium), ivory());
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status_->setText("Checking for updates\u2026");

    count_ = textLabel(this, "count", frameFromLowerLeft(415, 68, 175, 18), monospacedDigitFont(12), gold());
    count_->setAlignment(Qt::AlignRight | Qt::AlignTop);

    progress_ = new QProgressBar(this);
    progress_->setObjectName("progress");
    progress_->setStyle(style_.get());
    progress_->setGeometry(frameFromLowerLeft(32, 33, 556, 8));
    progress_->setTextVisible(false);
    progress_->setRange(0, 0);
    progress_->setAccessibleName("Update progress");

    retry_ = new QPushButton("Try again", this);
    retry_->setObjectName("retry");
    retry_->setStyle(style_.get());
    retry_->setGeometry(frameFromLowerLeft(492, 41, 100, 32));
    retry_->hide();
    QObject::connect(retry_, &QPushButton::clicked, this, [this] { retryUpdate(); });
}

void LauncherWindow::bringToFront() {
    if (const QScreen* screen = QApplication::primaryScreen()) {
        QRect centred = rect();
        centred.moveCenter(screen->availableGeometry().center());
        move(centred.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void LauncherWindow::update(const PatchProgress& progress) {
    retry_->hide();
    progress_->show();
    const QString text = QString::fromStdString(progress.text);
    status_->setText(text);
    status_->setToolTip(text);
    if (progress.total <= 0) {
        progress_->setRange(0, 0);
        count_->clear();
        return;
    }
    progress_->setRange(0, barSteps);
    progress_->setValue(static_cast<int>(std::lround(app::barValue(progress.completed, progress.total) *
                                                     barStepsPerPercent)));
    count_->setText(QString::fromStdString(app::counterText(progress.completed, progress.total)));
}

void LauncherWindow::showFailure(const QString& message, std::function<void()> retry) {
    retryAction_ = std::move(retry);
    status_->setText(message);
    status_->setToolTip(message);
    count_->clear();
    progress_->hide();
    retry_->show();
    retry_->setFocus();
}

void LauncherWindow::retryUpdate() {
    const std::function<void()> action = std::exchange(retryAction_, nullptr);
    retry_->hide();
    if (action) action();
}

void LauncherWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    QCoreApplication::quit();
}

// The artwork stands where a title bar would be, so dragging the background moves the window.
void LauncherWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
}

}  // namespace tarnwick::window
