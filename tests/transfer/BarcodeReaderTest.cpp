#include "app/transfer/BarcodeReader.h"

#include "app/transfer/QrCodeRenderer.h"
#include "tests/support/DegradedQrFixtures.h"

#include <QPainter>

#include <gtest/gtest.h>

using namespace quillo;

namespace {

class DegradedPictureTest : public ::testing::TestWithParam<QString>
{
};

// Each degraded picture yields exactly its payloads, in reading order. Payloads are compared without
// printing them: the fixtures look like real export codes.
TEST_P(DegradedPictureTest, ReadsEveryPayload)
{
    const test::DegradedQrPicture picture = test::degradedQrPicture(GetParam());
    ASSERT_FALSE(picture.image.isNull());
    const QStringList texts = barcodeTexts(readBarcodes(picture.image));
    EXPECT_EQ(texts.size(), picture.payloads.size());
    EXPECT_TRUE(texts == picture.payloads) << "payloads differ for " << qPrintable(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Variations, DegradedPictureTest, ::testing::ValuesIn(test::degradedQrNames()),
                         [](const ::testing::TestParamInfo<QString>& info) {
                             return info.param.toStdString();
                         });

// The harder passes are what reads these; the old single pass must not, or the table above proves nothing.
TEST(BarcodeReaderTest, HardCasesAreBeyondTheSinglePass)
{
    for (const QString& name :
         {QStringLiteral("inverted"), QStringLiteral("blur_sigma2"), QStringLiteral("noise_heavy")}) {
        const test::DegradedQrPicture picture = test::degradedQrPicture(name);
        EXPECT_TRUE(readBarcodesSinglePass(picture.image).isEmpty()) << qPrintable(name);
    }
}

TEST(BarcodeReaderTest, SameCodeTwiceIsReportedTwiceAndARowReadsLeftToRight)
{
    const QImage left = renderQrCode(QStringLiteral("https://example.com/left"), 200, 10);
    const QImage right = renderQrCode(QStringLiteral("https://example.com/right"), 160, 10);
    QImage canvas(760, 560, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.drawImage(400, 30, right); // top row, right: a little higher than its neighbour
    painter.drawImage(40, 50, left);   // top row, left
    painter.drawImage(40, 320, left);  // second row: the same code again
    painter.end();
    const QStringList texts = barcodeTexts(readBarcodes(canvas));
    EXPECT_EQ(texts, (QStringList{QStringLiteral("https://example.com/left"),
                                  QStringLiteral("https://example.com/right"),
                                  QStringLiteral("https://example.com/left")}));
}

TEST(BarcodeReaderTest, PictureWithoutCodeGivesNothing)
{
    QImage blank(640, 480, QImage::Format_RGB32);
    blank.fill(QColor(200, 190, 180));
    EXPECT_TRUE(readBarcodes(blank).isEmpty());
    EXPECT_TRUE(readBarcodes(QImage()).isEmpty());
}

// A camera frame stops after the cheap passes, but a plain code and an inverted one are still read.
TEST(BarcodeReaderTest, CameraFrameReadsPlainAndInvertedCodes)
{
    QImage frame = test::renderQrModules(QStringLiteral("https://example.com/frame"), 4);
    EXPECT_EQ(barcodeTexts(readBarcodes(frame, ReadEffort::CameraFrame)),
              QStringList{QStringLiteral("https://example.com/frame")});
    frame.invertPixels();
    EXPECT_EQ(barcodeTexts(readBarcodes(frame, ReadEffort::CameraFrame)),
              QStringList{QStringLiteral("https://example.com/frame")});
}

} // namespace
