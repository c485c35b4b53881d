// Its own program: whether an image plug-in has been loaded is a fact of the whole process.
#include "app/shell/BrandHeader.h"
#include "app/shell/Icons.h"
#include "app/shell/Theme.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QLineEdit>
#include <QStyle>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillo;

namespace {

bool anImagePluginIsLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return true; // no answer is no pass
    return maps.readAll().contains("/imageformats/");
}

QImage clearButtonPicture(const QStyle& style)
{
    return style.standardIcon(QStyle::SP_LineEditClearButton)
        .pixmap(16)
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

// The start-up screens show the logo and a search field with a clear button: neither may bring in the
// image plug-ins, and the clear button is the app's own "x".
TEST(ImagePluginsTest, TheLogoAndTheClearButtonLoadNoImagePlugin)
{
    applyTheme(*qApp);
    QLineEdit search;
    search.setClearButtonEnabled(true);
    search.setText(QStringLiteral("GitHub"));
    search.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&search));
    const QPixmap logo = BrandHeader::logo(40, 1.0);
    EXPECT_FALSE(logo.isNull());
    EXPECT_FALSE(anImagePluginIsLoaded());

    const QImage expected =
        themedIcon(QStringLiteral("x")).pixmap(16).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(expected.isNull());
    EXPECT_EQ(clearButtonPicture(*qApp->style()), expected);
    EXPECT_FALSE(anImagePluginIsLoaded());
}

} // namespace
