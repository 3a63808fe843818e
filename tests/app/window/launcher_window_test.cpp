/*
 * Checks the launcher window built from a resource folder: where each named child sits, the texts,
 * fonts and colours it starts with, how progress reports turn into the status, bar and counter,
 * how a failure offers a single retry, and that closing it quits the application. Each test gets a
 * fresh copy of the two shipped resources from the `Window` fixture. The `Resources` cases damage
 * that copy before the window is built and check that it still appears, leaving out only the
 * unusable image. An inotify watch confirms the lettering renderer never opens a file the SVG
 * points to.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "app/window/colours.hpp"
#include "app/window/launcher_window.hpp"
#include "platform/temporary_directory.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/fixtures.hpp"

namespace tarnwick::window {
namespace {

// The int64 extremes show that the percentage and the byte counter neither overflow nor wrap: the
// largest values give a full bar and 100%, the smallest completed gives an empty bar and 0%.
constexpr auto largest = std::numeric_limits<std::int64_t>::max();
constexpr auto smallest = std::numeric_limits<std::int64_t>::min();

// Tests copy from the bundle rather than reading it in place, so damaging the copy never touches
// the shipped files.
std::filesystem::path shippedResource(const char* name) {
    return std::filesystem::path(TARNWICK_TEST_LAUNCHER_BUNDLE) / "Contents/Resources" / name;
}

// Finds a child by object name, cast to `View`. A missing child is only a non-fatal failure that
// names it, and nullptr is still returned.
template <typename View = QWidget>
View* part(const LauncherWindow& window, const char* name) {
    auto* found = window.findChild<View*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

QString statusOf(const LauncherWindow& window) { return part<QLabel>(window, "status")->text(); }
QString counterOf(const LauncherWindow& window) { return part<QLabel>(window, "count")->text(); }
// Qt draws a busy indicator when both range ends are 0, so that range stands for the indeterminate
// state.
bool indeterminate(const QProgressBar& bar) { return bar.minimum() == 0 && bar.maximum() == 0; }

// Fixture giving each test its own temporary folder that holds copies of the artwork and the
// lettering, so a test may delete, truncate or replace them.
class Window : public testing::Test {
protected:
    platform::TemporaryDirectory resources{"window-resources"};

    void SetUp() override {
        std::filesystem::copy_file(shippedResource("corvelle-gatehouse.jpg"), resources / "corvelle-gatehouse.jpg");
        std::filesystem::copy_file(shippedResource("tarnwick-lettering.svg"), resources / "tarnwick-lettering.svg");
    }
};

struct FrameCase {
    const char* name;
    QRect frame;  // top-left coordinates of the 620 x 385 content
};

// Joins the resource fixture to a `FrameCase`, so each named child is checked as its own test.
class Frames : public Window, public testing::WithParamInterface<FrameCase> {};

// Geometry is compared exactly, in parent coordinates. For example, the divider at y = 272 with
// height 1 lies on the last row of the 273-high gatehouse, and the retry button's bottom edge at
// 343 ends one row above the bar at 344.
TEST_P(Frames, AreTheLowerLeftFramesTurnedUpsideDown) {
    const LauncherWindow window(resources.path());
    EXPECT_EQ(part(window, GetParam().name)->geometry(), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Layout, Frames,
    testing::Values(FrameCase{"gatehouse", {0, 0, 620, 273}}, FrameCase{"title", {31, 174, 320, 19}},
                    FrameCase{"lettering", {32, 203, 245, 44}}, FrameCase{"divider", {0, 272, 620, 1}},
                    FrameCase{"status", {30, 297, 434, 36}}, FrameCase{"count", {415, 299, 175, 18}},
                    FrameCase{"progress", {32, 344, 556, 8}}, FrameCase{"retry", {492, 312, 100, 32}}),
    [](const auto& row) { return std::string(row.param.name); });

// Equal minimum and maximum sizes are what keep the window fixed at 620 x 385.
TEST_F(Window, IsAFixedDarkWindowWithItsTextsColoursAndFonts) {
    const LauncherWindow window(resources.path());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "Tarnwick Beta");
    EXPECT_EQ(window.size(), QSize(620, 385));
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "not resizable";
    EXPECT_EQ(window.palette().color(QPalette::Window), ink());

    const auto* title = part<QLabel>(window, "title");
    EXPECT_EQ(title->text(), "CORVELLE  /  BETA");
    EXPECT_EQ(title->font().pixelSize(), 10);
    EXPECT_EQ(title->font().weight(), QFont::DemiBold);
    EXPECT_EQ(title->font().letterSpacingType(), QFont::AbsoluteSpacing);
    EXPECT_NEAR(title->font().letterSpacing(), 2.2, 1.0 / 64) << "kept in 1/64 pixel steps";
    EXPECT_EQ(title->palette().color(QPalette::WindowText), gold());

    const auto* status = part<QLabel>(window, "status");
    EXPECT_EQ(status->text(), "Checking for updates\u2026");
    EXPECT_EQ(status->font().pixelSize(), 15);
    EXPECT_EQ(status->font().weight(), QFont::Medium);
    EXPECT_TRUE(status->wordWrap());
    EXPECT_EQ(status->palette().color(QPalette::WindowText), ivory());

    const auto* count = part<QLabel>(window, "count");
    EXPECT_EQ(count->text(), "");
    EXPECT_EQ(count->font().pixelSize(), 12);
    EXPECT_TRUE(count->alignment() & Qt::AlignRight);
    EXPECT_EQ(count->palette().color(QPalette::WindowText), gold());
    // The counter font must give every digit the advance of '0', so the right-aligned counter
    // keeps its width as the numbers change.
    const QFontMetricsF digits(count->font());
    for (const char digit : {'1', '4', '7', '8'})
        EXPECT_EQ(digits.horizontalAdvance(QLatin1Char(digit)), digits.horizontalAdvance(QLatin1Char('0'))) << digit;

    // The divider's background is the gold colour at alpha 0.36.
    EXPECT_EQ(part(window, "divider")->palette().color(QPalette::Window), withAlpha(gold(), 0.36f));
    const auto* progress = part<QProgressBar>(window, "progress");
    EXPECT_TRUE(indeterminate(*progress));
    EXPECT_EQ(progress->accessibleName(), "Update progress");
    EXPECT_EQ(part(window, "lettering")->accessibleName(), "Tarnwick");
    const auto* retry = part<QPushButton>(window, "retry");
    EXPECT_EQ(retry->text(), "Try again");
    EXPECT_TRUE(retry->isHidden());
}

// One progress report, given as completed and total bytes, with the bar value and counter text it
// should produce.
struct UpdateCase {
    const char* name;
    std::int64_t completed;
    std::int64_t total;
    int bar;  // in tenths of a percent; -1 for the indeterminate bar
    const char* counter;
};

class Updates : public Window, public testing::WithParamInterface<UpdateCase> {};

// The bar runs from 0 to 1000, so a value of 500 means 50.0%. The status text is also copied into
// the tooltip.
TEST_P(Updates, ShowTheTextTheBarAndTheCounter) {
    LauncherWindow window(resources.path());
    window.update({"Downloading", GetParam().completed, GetParam().total});
    EXPECT_EQ(statusOf(window), "Downloading");
    EXPECT_EQ(part(window, "status")->toolTip(), "Downloading");
    const auto* progress = part<QProgressBar>(window, "progress");
    EXPECT_FALSE(progress->isHidden());
    if (GetParam().bar < 0) {
        EXPECT_TRUE(indeterminate(*progress));
    } else {
        EXPECT_EQ(progress->maximum(), 1000);
        EXPECT_EQ(progress->value(), GetParam().bar);
    }
    EXPECT_EQ(counterOf(window), QString::fromUtf8(GetParam().counter));
}

// A total of zero or less gives the busy bar and an empty counter. Completed is clamped to the bar
// range (9 MB of 3 MB fills it, -5 empties it), while the counter still prints the raw amounts.
// Sizes use decimal units: 1'500'000 is 1.5 MB and 1000 is 1 KB. 999 of 1000 gives 999 tenths but
// 99%, so the percentage is not rounded up to 100.
INSTANTIATE_TEST_SUITE_P(
    Reports, Updates,
    testing::Values(UpdateCase{"no_measure", 0, 0, -1, ""}, UpdateCase{"negative_total", 10, -10, -1, ""},
                    UpdateCase{"half", 1'500'000, 3'000'000, 500, "1.5 MB / 3 MB \u00b7 50%"},
                    UpdateCase{"beyond_total", 9'000'000, 3'000'000, 1000, "9 MB / 3 MB \u00b7 100%"},
                    UpdateCase{"negative_completed", -5, 3'000'000, 0, "-5 bytes / 3 MB \u00b7 0%"},
                    UpdateCase{"nearly_done", 999, 1000, 999, "999 bytes / 1 KB \u00b7 99%"},
                    UpdateCase{"largest", largest, largest, 1000, "9.22 EB / 9.22 EB \u00b7 100%"},
                    UpdateCase{"smallest_completed", smallest, largest, 0, "-9.22 EB / 9.22 EB \u00b7 0%"}),
    [](const auto& row) { return std::string(row.param.name); });

// A later report without a measure must undo what an earlier measured report set.
TEST_F(Window, AReportWithoutMeasureClearsTheCounterAgain) {
    LauncherWindow window(resources.path());
    window.update({"Downloading", 1, 2});
    window.update({"Opening Tarnwick\u2026", 0, 0});
    EXPECT_EQ(counterOf(window), "");
    EXPECT_TRUE(indeterminate(*part<QProgressBar>(window, "progress")));
}

// A second `showFailure` replaces the stored action. A click runs that action once and hides the
// button, and `retryUpdate` afterwards finds nothing to run. The failure also hides the bar,
// clears the counter and moves focus to the retry button.
TEST_F(Window, AFailureOffersOneRetryOfTheLatestAction) {
    LauncherWindow window(resources.path());
    window.update({"Downloading", 1, 2});
    int first = 0;
    int second = 0;
    window.showFailure("first failure", [&] { ++first; });
    window.showFailure("The service is unavailable.", [&] { ++second; });
    auto* retry = part<QPushButton>(window, "retry");
    EXPECT_EQ(statusOf(window), "The service is unavailable.");
    EXPECT_EQ(part(window, "status")->toolTip(), "The service is unavailable.");
    EXPECT_EQ(counterOf(window), "");
    EXPECT_TRUE(part(window, "progress")->isHidden());
    EXPECT_FALSE(retry->isHidden());
    EXPECT_EQ(window.focusWidget(), retry);

    retry->click();
    EXPECT_EQ(first, 0) << "the earlier action was replaced";
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(retry->isHidden());
    EXPECT_EQ(statusOf(window), "The service is unavailable.") << "kept until the next report";
    window.retryUpdate();
    EXPECT_EQ(second, 1) << "the action was taken out when it ran";

    window.update({"Checking for updates\u2026", 0, 0});
    EXPECT_EQ(statusOf(window), "Checking for updates\u2026");
    EXPECT_FALSE(part(window, "progress")->isHidden());
}

// The zero-delay timer fires only once `exec` has started the loop. `exec` returns 0 here only
// because closing the window ends the application.
TEST_F(Window, ClosingItEndsTheApplication) {
    LauncherWindow window(resources.path());
    QTimer::singleShot(0, &window, [&] { window.close(); });
    EXPECT_EQ(QApplication::exec(), 0);  // returns only because the close quit the loop
    EXPECT_FALSE(window.isVisible());
}

// Resources that cannot be used leave their image out; the window still shows.
struct ResourceCase {
    const char* name;
    // Changes the copied resource folder before the window is built.
    std::function<void(const std::filesystem::path& resources)> spoil;
    // Whether the gatehouse should show the picture (`artwork`) and whether the "lettering" child
    // should exist (`lettering`).
    bool artwork;
    bool lettering;
};

class Resources : public Window, public testing::WithParamInterface<ResourceCase> {};

// Renders only the gatehouse at its 620 x 273 size. Near the upper right the gradient is weakest,
// so a summed channel difference of more than 6 from ink means a picture was drawn there.
bool showsArtwork(const LauncherWindow& window) {
    QImage drawn(620, 273, QImage::Format_RGB32);
    part(window, "gatehouse")->render(&drawn);
    // Without a picture the upper right is pure ink (the gradient is ink too).
    const QColor corner = drawn.pixelColor(600, 10);
    return std::abs(corner.red() - ink().red()) + std::abs(corner.green() - ink().green()) +
               std::abs(corner.blue() - ink().blue()) > 6;
}

// The window is built after the damage, and its status must still be the starting text in every
// case.
TEST_P(Resources, AreLeftOutWhenUnusable) {
    GetParam().spoil(resources.path());
    const LauncherWindow window(resources.path());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(showsArtwork(window), GetParam().artwork);
    EXPECT_EQ(window.findChild<QWidget*>("lettering") != nullptr, GetParam().lettering);
    EXPECT_EQ(statusOf(window), "Checking for updates\u2026");
}

// Paths of the two resource files inside a given folder.
const auto artworkFile = [](const std::filesystem::path& r) { return r / "corvelle-gatehouse.jpg"; };
const auto letteringFile = [](const std::filesystem::path& r) { return r / "tarnwick-lettering.svg"; };

// Lettering that draws a picture from `picture` beside its letters.
std::string letteringDrawing(const std::filesystem::path& picture) {
    // The image element names the picture by the given path, so a renderer that followed
    // references would open that file.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"490\" "
           "height=\"88\"><image xlink:href=\"" + picture.string() + "\" width=\"40\" height=\"40\"/>"
           "<text x=\"4\" y=\"70\" font-size=\"74\">TARNWICK</text></svg>";
}

// The renderer would open a picture the lettering names while the window is built. The
// kernel reports every open of the watched picture, so one made is never missed.
TEST_F(Window, NeverOpensWhatTheLetteringRefersTo) {
    // The picture sits in a separate folder, so the watch reports only opens of that one path.
    const platform::TemporaryDirectory elsewhere{"window-elsewhere"};
    const auto picture = elsewhere / "picture.jpg";
    // A real JPEG is used so the reference points at a picture that could actually be loaded.
    std::filesystem::copy_file(artworkFile(resources.path()), picture);
    test::writeFile(letteringFile(resources.path()), letteringDrawing(picture));
    // Non-blocking, so the read below returns at once with EAGAIN when no event is queued, instead
    // of hanging the test.
    const platform::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), picture.c_str(), IN_OPEN), 0);

    const LauncherWindow window(resources.path());
    EXPECT_TRUE(window.isVisible());
    // The lettering that refers to a picture is rejected as a whole, not drawn without its image.
    EXPECT_EQ(window.findChild<QWidget*>("lettering"), nullptr);
    // The buffer is aligned for `inotify_event` records, so any queued event could be read from
    // it.
    alignas(inotify_event) char events[4096];
    const ssize_t reported = ::read(watch.get(), events, sizeof events);
    // errno is saved straight away, because the EXPECT calls that follow may change it.
    const int error = errno;
    EXPECT_EQ(reported, -1) << "the picture was opened";
    EXPECT_EQ(error, EAGAIN) << "nothing to report yet";
}

// Picture failures leave the lettering in place, and lettering failures leave the picture in
// place. Only a missing folder, or damage to both files, removes both.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resources,
    testing::Values(
        ResourceCase{"both_present", [](const auto&) {}, true, true},
        ResourceCase{"folder_missing", [](const auto& r) { std::filesystem::remove_all(r); }, false, false},
        ResourceCase{"both_missing",
                     [](const auto& r) {
                         std::filesystem::remove(artworkFile(r));
                         std::filesystem::remove(letteringFile(r));
                     },
                     false, false},
        ResourceCase{"both_empty",
                     [](const auto& r) {
                         // Empty files exist but hold nothing to decode.
                         test::writeFile(artworkFile(r), "");
                         test::writeFile(letteringFile(r), "");
                     },
                     false, false},
        ResourceCase{"corrupt_picture", [](const auto& r) { test::writeFile(artworkFile(r), "\xff\xd8\xff\xe0 not a jpeg"); },
                     false, true},
        ResourceCase{"picture_cut_short",
                     [](const auto& r) { std::filesystem::resize_file(artworkFile(r), 200); }, false, true},
        ResourceCase{"huge_picture_file",
                     [](const auto& r) { std::filesystem::resize_file(artworkFile(r), 17 << 20); }, false, true},
        ResourceCase{"picture_claiming_huge_dimensions",
                     [](const auto& r) {
                         // A baseline JPEG header declaring 60000 x 60000 pixels and nothing else.
                         const std::string header("\xff\xd8\xff\xc0\x00\x0b\x08\xea\x60\xea\x60\x01\x01\x11\x00", 15);
                         // The header alone declares the size, so rejecting it shows the declared
                         // dimensions are checked rather than just the file length.
                         test::writeFile(artworkFile(r), header);
                     },
                     false, true},
        ResourceCase{"picture_is_a_fifo",
                     [](const auto& r) {
                         std::filesystem::remove(artworkFile(r));
                         // With no writer, a plain read open of a FIFO blocks. The window must
                         // still appear, with the artwork left out.
                         ASSERT_EQ(::mkfifo(artworkFile(r).c_str(), 0644), 0);
                     },
                     false, true},
        ResourceCase{"lettering_not_svg", [](const auto& r) { test::writeFile(letteringFile(r), "TARNWICK\n"); },
                     true, false},
        ResourceCase{"lettering_huge",
                     [](const auto& r) {
                         // 2 << 20 spaces make a well-formed 10 x 10 SVG of about 2 MiB. Rejecting
                         // it shows that size alone leads to the lettering being left out.
                         test::writeFile(letteringFile(r), "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" "
                                                           "height=\"10\">" + std::string(2 << 20, ' ') + "</svg>");
                     },
                     true, false},
        ResourceCase{"lettering_drawing_a_picture",
                     [](const auto& r) { test::writeFile(letteringFile(r), letteringDrawing(artworkFile(r))); }, true,
                     false},
        ResourceCase{"lettering_drawing_a_fifo",
                     [](const auto& r) {
                         // The FIFO sits inside the resource folder and is only referenced from
                         // the lettering, never opened by the test.
                         ASSERT_EQ(::mkfifo((r / "waiting").c_str(), 0644), 0);
                         test::writeFile(letteringFile(r), letteringDrawing(r / "waiting"));
                     },
                     true, false},
        ResourceCase{"lettering_is_a_link",
                     [](const auto& r) {
                         // The link's target is the untouched shipped SVG in the same folder, so
                         // only the link itself can cause the lettering to be left out.
                         std::filesystem::rename(letteringFile(r), r / "elsewhere.svg");
                         std::filesystem::create_symlink(r / "elsewhere.svg", letteringFile(r));
                     },
                     true, false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tarnwick::window
