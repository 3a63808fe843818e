#pragma once
#include <QImage>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "records/patch_progress.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QStyle;

namespace tarnwick::window {

// The launcher's one small window: artwork, lettering and title line at the top; below the
// divider the status line, the byte counter, the progress bar and, after a failure, the retry
// button. Every call happens on the main thread. Closing the window ends the application.
class LauncherWindow : public QWidget {
public:
    // Builds, lays out and shows the window; the artwork and lettering come from `resources`
    // (the launcher bundle's resources folder) when they are there and readable.
    explicit LauncherWindow(const std::optional<std::filesystem::path>& resources);
    ~LauncherWindow() override;

    // Shows a progress report: a bar at its value and the byte counter when the report has
    // a total, otherwise the animated indeterminate bar and no counter.
    void update(const PatchProgress& progress);
    // Shows the failure with the retry button focused; pressing it runs `retry` once.
    void showFailure(const QString& message, std::function<void()> retry);
    // The retry button's action.
    void retryUpdate();

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void addViews(const QImage& artwork, const std::optional<QByteArray>& lettering);
    void bringToFront();

    std::unique_ptr<QStyle> style_;
    QLabel* status_ = nullptr;
    QLabel* count_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* retry_ = nullptr;
    std::function<void()> retryAction_;
};

}  // namespace tarnwick::window
