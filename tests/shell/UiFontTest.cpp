// Its own program: which fonts are registered is a fact of the whole process.
#include "app/shell/Theme.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QFontInfo>
#include <QGlyphRun>
#include <QRawFont>
#include <QStringDecoder>
#include <QTextLayout>
#include <QtEndian>

#include <gtest/gtest.h>
#include <set>

using namespace quillo;

namespace {

const QString uiFamily = QStringLiteral("Quillo UI");

// Every character beyond ASCII in the text files of the folders whose texts the app shows.
std::set<char32_t> sourceCharacters()
{
    std::set<char32_t> found;
    for (const char* folder : {"app", "host", "plugins"}) {
        QDirIterator files(QStringLiteral(QUILLO_SOURCE_DIR "/") + QLatin1String(folder), QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (!file.open(QIODevice::ReadOnly)) {
                ADD_FAILURE() << "cannot read " << file.fileName().toStdString();
                continue;
            }
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString text = utf8(file.readAll());
            if (utf8.hasError()) continue; // not a text file
            for (const char32_t c : text.toUcs4())
                if (c > 0x7F) found.insert(c);
        }
    }
    return found;
}

// The registered face itself, without fallbacks.
QRawFont uiFace(QFont::Weight weight)
{
    QFont font(uiFamily);
    font.setPixelSize(14);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::NoFontMerging);
    return QRawFont::fromFont(font);
}

// The weight class the face's file declares (OS/2 usWeightClass): an emboldened regular face still says 400.
int declaredWeight(const QRawFont& face)
{
    const QByteArray os2 = face.fontTable("OS/2");
    if (os2.size() < 6) return 0;
    return qFromBigEndian<quint16>(os2.constData() + 4);
}

class UiFontTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { applyTheme(*qApp); }
};

TEST_F(UiFontTest, BothFacesHoldEveryCharacterOfTheAppsTexts)
{
    const std::set<char32_t> wanted = sourceCharacters();
    ASSERT_GT(wanted.size(), 100u) << "the sources were not found under " QUILLO_SOURCE_DIR;
    for (const QFont::Weight weight : {QFont::Normal, QFont::Bold}) {
        const QRawFont face = uiFace(weight);
        ASSERT_EQ(face.familyName(), uiFamily);
        QString missing;
        for (const char32_t c : wanted) {
            if (!face.supportsCharacter(c))
                missing += QStringLiteral(" U+%1 %2")
                               .arg(QString::number(uint(c), 16).toUpper(), QString::fromUcs4(&c, 1));
        }
        EXPECT_TRUE(missing.isEmpty())
            << "Quillo UI " << face.styleName().toStdString() << " lacks" << missing.toStdString()
            << ": run /usr/bin/python3 scripts/make-ui-font.py and commit assets/fonts";
    }
}

TEST_F(UiFontTest, TheAppFontIsTheUiFont)
{
    EXPECT_TRUE(registerUiFonts());
    EXPECT_EQ(QFontInfo(appFont()).family(), uiFamily);
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), uiFamily);
}

// Each weight the style sheet asks for is drawn by a face made for it, none by an emboldened regular face.
TEST_F(UiFontTest, EachWeightTakesItsOwnFace)
{
    const struct
    {
        QFont::Weight asked;
        int face;
    } cases[] = {{QFont::Normal, 400}, {QFont::DemiBold, 700}, {QFont::Bold, 700}};
    for (const auto& c : cases) {
        QFont font = appFont();
        font.setWeight(c.asked);
        const QRawFont face = QRawFont::fromFont(font);
        EXPECT_EQ(face.familyName(), uiFamily) << c.asked;
        EXPECT_EQ(declaredWeight(face), c.face) << c.asked;
    }
}

TEST_F(UiFontTest, ACharacterBeyondTheUiFontComesFromTheSystemsChineseFont)
{
    const char32_t rare = 0x9F98; // 龘: in no text of the app
    ASSERT_FALSE(uiFace(QFont::Normal).supportsCharacter(rare));
    QTextLayout layout(QString::fromUcs4(&rare, 1), appFont());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs.front().rawFont().familyName(), QStringLiteral("Noto Sans CJK SC"));
    ASSERT_EQ(runs.front().glyphIndexes().size(), 1);
    EXPECT_NE(runs.front().glyphIndexes().front(), 0u); // not the missing-glyph box
}

} // namespace
