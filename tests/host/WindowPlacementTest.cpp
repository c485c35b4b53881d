/*
 * Checks that a window reopens where it was left, or at a centred default when that place can no
 * longer be reached. A table of rectangles drives chooseWindowGeometry directly, with no window
 * involved. The fixture tests then pass a placement file in a temporary directory from one
 * MainWindow to the next: the first is shown, placed and closed, and the second must take over its
 * geometry and maximised state. Each window gets rememberPlacementIn before show, so that the
 * saved place can apply when it appears.
 */
#include "host/WindowPlacement.h"

#include "host/MainWindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillo;

namespace {

const QSize kFallback{1000, 720};
const QSize kMinimum{820, 600};
const QRect kLeftScreen{0, 0, 1920, 1080};
// Starts at x 1920, the first column past the left screen, so a saved x of 2000 lies 80 pixels
// inside it.
const QRect kRightScreen{1920, 0, 1280, 1024};

struct ChooseCase
{
    const char* name;
    std::optional<WindowPlacement> saved;
    QList<QRect> screens;
    QRect expected;
};

class ChooseGeometryTest : public ::testing::TestWithParam<ChooseCase>
{
};

TEST_P(ChooseGeometryTest, KeepsAReachablePlaceElseCentresTheDefault)
{
    const ChooseCase& c = GetParam();
    EXPECT_EQ(chooseWindowGeometry(c.saved, c.screens, kLeftScreen, kFallback, kMinimum), c.expected);
}

// kFallback centred on kLeftScreen: (1920 - 1000) / 2 = 460 and (1080 - 720) / 2 = 180.
const QRect kCentred{460, 180, 1000, 720};

// The sliver row leaves 20 by 20 pixels on the screen and is given up. The partly-off row still
// shows 900 - 400 = 500 columns and keeps its place unchanged, negative x included. Growing
// 300x200 to kMinimum keeps the top-left corner.
INSTANTIATE_TEST_SUITE_P(
    Placement, ChooseGeometryTest,
    ::testing::Values(
        ChooseCase{"NothingSaved", std::nullopt, {kLeftScreen}, kCentred},
        ChooseCase{"SavedOnTheScreen",
                   WindowPlacement{{100, 80, 1200, 800}, false},
                   {kLeftScreen},
                   {100, 80, 1200, 800}},
        ChooseCase{"SavedOnTheSecondScreen",
                   WindowPlacement{{2000, 50, 900, 700}, false},
                   {kLeftScreen, kRightScreen},
                   {2000, 50, 900, 700}},
        // The second monitor has been unplugged since.
        ChooseCase{"SecondScreenGone", WindowPlacement{{2000, 50, 900, 700}, false}, {kLeftScreen}, kCentred},
        ChooseCase{"FarAway",
                   WindowPlacement{{-5000, -4000, 900, 700}, true},
                   {kLeftScreen, kRightScreen},
                   kCentred},
        // Only a sliver left on the screen cannot be grabbed.
        ChooseCase{
            "OnlyASliverVisible", WindowPlacement{{1900, 1060, 900, 700}, false}, {kLeftScreen}, kCentred},
        ChooseCase{"PartlyOffButGrabbable",
                   WindowPlacement{{-400, 200, 900, 700}, false},
                   {kLeftScreen},
                   {-400, 200, 900, 700}},
        ChooseCase{"TooSmallIsGrown",
                   WindowPlacement{{10, 10, 300, 200}, false},
                   {kLeftScreen},
                   {10, 10, 820, 600}}),
    [](const auto& info) { return std::string(info.param.name); });

class WindowMemoryTest : public ::testing::Test
{
protected:
    // The config/quillo directories do not exist in a fresh temporary directory, so saving has to
    // create them.
    QString file() const { return m_dir.path() + QStringLiteral("/config/quillo/window.conf"); }
    QTemporaryDir m_dir;
};

TEST_F(WindowMemoryTest, SizeAndPositionComeBackAtTheNextStart)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect chosen(screen.topLeft() + QPoint(30, 20), QSize(850, 610));
    {
        // The inner scope closes and destroys the first window before the second one reads the
        // file.
        MainWindow first;
        first.rememberPlacementIn(file());
        first.show();
        first.setGeometry(chosen);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
        first.close();
    }
    ASSERT_TRUE(QFile::exists(file()));
    MainWindow second;
    second.rememberPlacementIn(file());
    second.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    EXPECT_EQ(second.geometry(), chosen);
    EXPECT_FALSE(second.isMaximized());
}

TEST_F(WindowMemoryTest, MaximisedStateComesBackWithItsNormalPlace)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect normal(screen.topLeft() + QPoint(10, 15), QSize(840, 620));
    {
        MainWindow first;
        first.rememberPlacementIn(file());
        // Set before maximising, so that this becomes the normal geometry the window returns to.
        first.setGeometry(normal);
        first.showMaximized();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
        ASSERT_TRUE(first.isMaximized());
        first.close();
    }
    MainWindow second;
    second.rememberPlacementIn(file());
    second.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    EXPECT_TRUE(second.isMaximized());
    second.showNormal();
    QTest::qWait(0);
    EXPECT_EQ(second.normalGeometry(), normal);
}

TEST_F(WindowMemoryTest, APlaceOffEveryScreenFallsBackToTheCentredDefault)
{
    // 900x650 differs from the default size, so the size check below shows that the whole saved
    // rectangle was dropped, not just its position.
    ASSERT_TRUE(saveWindowPlacement(file(), WindowPlacement{{-9000, -9000, 900, 650}, false}));
    MainWindow window;
    window.rememberPlacementIn(file());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.size(), QSize(1000, 720));
    const QPoint offset =
        window.geometry().center() - QGuiApplication::primaryScreen()->availableGeometry().center();
    // The horizontal and vertical differences are added, which leaves a few pixels for integer
    // rounding of the two centres.
    EXPECT_LE(offset.manhattanLength(), 4);
}

TEST_F(WindowMemoryTest, AFileWithoutAPlaceIsIgnored)
{
    // QFile::open does not create missing directories.
    QDir().mkpath(QFileInfo(file()).absolutePath());
    QFile broken(file());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("[window]\ngeometry=nonsense\n");
    broken.close();
    EXPECT_FALSE(loadWindowPlacement(file()).has_value());
}

} // namespace
