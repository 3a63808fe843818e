#include "app/window/shell.hpp"

#include <QApplication>
#include <QMetaObject>
#include <iostream>

#include "app/window/launcher_window.hpp"
#include "platform/bundle.hpp"
#include "platform/process.hpp"

namespace tarnwick::window {

namespace {

constexpr int statusFailure = 1;

// The launcher prints only its own lines. Toolkit chatter (missing runtime folders, fonts,
// accessibility bridges) is dropped. A fatal message (no display to open the window on) ends
// the launcher with its first line and status 1 instead of an abort.
void keepOnlyFatalMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) return;
    std::cerr << message.section(QLatin1Char('\n'), 0, 0).toStdString() << '\n';
    platform::endProcess(statusFailure);
}

// The toolkit sees no arguments but the program's name: the launcher's command line has been
// read already, and none of it may configure the toolkit.
struct ToolkitArguments {
    char name[18] = "TarnwickLauncher";
    char* vector[2] = {name, nullptr};
    int count = 1;
};

}  // namespace

class Shell::Queue final : public app::WindowQueue {
public:
    Queue(LauncherWindow* window, Shell& shell) : window_(window), shell_(shell) {}

    void postUpdate(PatchProgress progress) override {
        // The window is the context: work posted to it runs on its (the main) thread.
        QMetaObject::invokeMethod(
            window_, [window = window_, progress = std::move(progress)] { window->update(progress); },
            Qt::QueuedConnection);
    }

    void postFailure(std::string message) override {
        QMetaObject::invokeMethod(
            window_,
            [window = window_, &shell = shell_, message = QString::fromStdString(message)] {
                window->showFailure(message, [&shell] { shell.startUpdate(); });
            },
            Qt::QueuedConnection);
    }

private:
    LauncherWindow* const window_;
    Shell& shell_;
};

Shell::Shell(app::Launcher launcher, LauncherWindow* window, Ending end)
    : launcher_(std::move(launcher)),
      end_(std::move(end)),
      queue_(window ? std::make_unique<Queue>(window, *this) : nullptr) {}

Shell::~Shell() {
    for (std::thread& pass : passes_) pass.join();
}

void Shell::startUpdate() {
    passes_.emplace_back([this] {
        if (const auto status = app::runPass(launcher_, queue_.get(), nullptr, std::cout, std::cerr)) end_(*status);
    });
}

void runWindowMode(app::Launcher launcher) {
    qInstallMessageHandler(keepOnlyFatalMessages);
    ToolkitArguments arguments;
    QApplication application(arguments.count, arguments.vector);
    LauncherWindow window(platform::launcherResource(""));
    Shell shell(std::move(launcher), &window, platform::endProcess);
    shell.startUpdate();
    // The loop returns when the window was closed. A pass may still be running: the process
    // ends at once, without tearing anything down under it.
    platform::endProcess(application.exec());
}

}  // namespace tarnwick::window
