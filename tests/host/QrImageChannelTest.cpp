/*
 * Tests the channel call that reads codes from an image file, from the path to the answer. The
 * tests draw codes, store them in a temporary directory, pass the path to "analyzeQrImage" and
 * compare what comes back. The fixture registers the handler and owns the messenger and channel;
 * analyze runs one call to its end, then texts or expectError takes the outcome apart. A picture
 * without codes is a success with an empty list, while failures arrive as a PlatformException
 * whose code and message are compared word for word.
 */
#include "host/QrImageChannel.h"

#include "app/transfer/QrCodeRenderer.h"
#include "embedding/ChannelErrors.h"
#include "embedding/MethodChannel.h"
#include "tests/support/Await.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>

using namespace quillo;

namespace {

const QString otpUri =
    QStringLiteral("otpauth://totp/Example:alice@example.com?secret=JBFHX9CSUMMI2IFV&issuer=Example");

// Draws a linear barcode, black where the matrix has a bit set. The image takes its size from the
// matrix and not from the 360 by 90 asked for, as the writer may return a different one.
QImage code128(const QString& text)
{
    const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::Code128)
                                        .setMargin(20)
                                        .encode(text.toStdString(), 360, 90);
    QImage image(matrix.width(), matrix.height(), QImage::Format_RGB32);
    for (int y = 0; y < matrix.height(); ++y) {
        for (int x = 0; x < matrix.width(); ++x)
            image.setPixel(x, y, matrix.get(x, y) ? 0xff000000 : 0xffffffff);
    }
    return image;
}

// Lays images out in a column of rows on a white canvas.
QImage compose(const QList<QList<QImage>>& rows)
{
    // The first pass only measures. Each image takes its width plus 40, and each row gets 40 more
    // for the left edge: two images 100 wide give 140 + 140 + 40 = 320.
    int width = 0;
    int height = 0;
    for (const auto& row : rows) {
        int rowWidth = 0;
        int rowHeight = 0;
        for (const QImage& image : row) {
            rowWidth += image.width() + 40;
            rowHeight = qMax(rowHeight, image.height());
        }
        width = qMax(width, rowWidth + 40);
        height += rowHeight + 40;
    }
    QImage canvas(width, height + 40, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so the canvas must be filled before the gaps can count as
    // white.
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    // The second pass places the images with the same gap of 40 as the first. If the two differed,
    // images would be cut off or the white border that readers need around a code would shrink.
    int y = 40;
    for (const auto& row : rows) {
        int x = 40;
        int rowHeight = 0;
        for (const QImage& image : row) {
            painter.drawImage(x, y, image);
            x += image.width() + 40;
            rowHeight = qMax(rowHeight, image.height());
        }
        y += rowHeight + 40;
    }
    return canvas;
}

class QrImageChannelTest : public ::testing::Test
{
protected:
    // The members are declared further down but constructed before this body runs, so the
    // messenger exists by now.
    QrImageChannelTest() { registerQrImageImportChannel(messenger); }

    // QImage picks the format from the ending of the name: "code.png" is stored as PNG, "code.jpg"
    // as JPEG.
    QString save(const QImage& image, const QString& name)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }
    // Stores bytes as they are, for files that are no proper image. The local QFile closes on
    // return, so the caller gets the path of a complete file.
    QString write(const QByteArray& bytes, const QString& name)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // Takes any EncodableValue, not just a text, so that arguments of the wrong type go the same
    // way as a path.
    test::Outcome<EncodableValue> analyze(EncodableValue argument)
    {
        return test::run(channel.invokeMethod(QStringLiteral("analyzeQrImage"), std::move(argument)));
    }
    // An outcome without a value, or with one that is no list, fails the test and gives an empty
    // list instead of following a null pointer.
    static QStringList texts(const test::Outcome<EncodableValue>& outcome)
    {
        QStringList out;
        const EncodableList* list = outcome.value ? outcome.value->asList() : nullptr;
        EXPECT_NE(list, nullptr);
        if (!list) return out;
        for (const EncodableValue& item : *list) {
            EXPECT_NE(item.asString(), nullptr);
            if (item.asString()) out.append(*item.asString());
        }
        return out;
    }

    QTemporaryDir dir;
    BinaryMessenger messenger;
    // Built from the messenger and therefore declared after it; it is also destroyed before it.
    MethodChannel channel{messenger, QStringLiteral("tessaro/qr_image_import")};
};

void expectError(const test::Outcome<EncodableValue>& outcome, const QString& code, const QString& message)
{
    const auto error = outcome.errorAs<PlatformException>();
    // Guards the dereferences below. On failure it leaves this function only, and the calling test
    // continues.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), code);
    // Compared as an optional, so an error without a message fails as well.
    EXPECT_EQ(error->message(), std::optional<QString>(message));
    EXPECT_TRUE(error->details().isNull());
}

TEST_F(QrImageChannelTest, ReadsAQrCodeMadeByTheRenderer)
{
    const QString path = save(renderQrCode(otpUri), QStringLiteral("code.png"));
    const auto outcome = analyze(path);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(texts(outcome), QStringList{otpUri});
}

TEST_F(QrImageChannelTest, ReadsChineseTextAndJpeg)
{
    // Holds both percent-encoded and plain Chinese characters. Both must come back as written,
    // neither decoded nor encoded.
    const QString payload =
        QStringLiteral("otpauth://totp/%E5%BC%A0%E4%B8%89?secret=JBFHX9CSUMMI2IFV&issuer=银行");
    const QString path = save(compose({{renderQrCode(payload)}}), QStringLiteral("code.jpg"));
    const auto outcome = analyze(path);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(texts(outcome), QStringList{payload});
}

TEST_F(QrImageChannelTest, TheSameCodeTwiceGivesItTwice)
{
    const QImage code = renderQrCode(otpUri);
    // Equal texts must not be merged, since each code in the picture counts for itself.
    const auto outcome = analyze(save(compose({{code, code}}), QStringLiteral("twice.png")));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(texts(outcome), (QStringList{otpUri, otpUri}));
}

TEST_F(QrImageChannelTest, AQrCodeAndACode128GiveBothTexts)
{
    const QString linear = QStringLiteral("QUILLO-128-0042");
    // The QR code lies in the upper row and the Code 128 below it, which gives the order expected
    // here.
    const auto outcome =
        analyze(save(compose({{renderQrCode(otpUri)}, {code128(linear)}}), QStringLiteral("mixed.png")));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(texts(outcome), (QStringList{otpUri, linear}));
}

TEST_F(QrImageChannelTest, APictureWithoutCodesGivesAnEmptyList)
{
    QImage blank(400, 300, QImage::Format_RGB32);
    blank.fill(QColor(0xEE, 0xF0, 0xFF));
    const auto outcome = analyze(save(blank, QStringLiteral("blank.png")));
    ASSERT_TRUE(outcome.ok());
    // An empty list must still be a list; this tells it from an answer without a value.
    ASSERT_NE(outcome.value->asList(), nullptr);
    EXPECT_TRUE(outcome.value->asList()->empty());
}

TEST_F(QrImageChannelTest, ATransparentPictureIsReadOnWhite)
{
    // A code drawn as black modules on a transparent background, as screenshots of some apps are.
    QImage code = renderQrCode(otpUri).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < code.height(); ++y) {
        for (int x = 0; x < code.width(); ++x) {
            // Light pixels become black with zero alpha, and PNG keeps the alpha. If the reader
            // dropped it without painting on white first, background and modules would be equally
            // black and the code would be gone.
            if (qGray(code.pixel(x, y)) > 128) code.setPixel(x, y, qRgba(0, 0, 0, 0));
        }
    }
    const auto outcome = analyze(save(code, QStringLiteral("transparent.png")));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(texts(outcome), QStringList{otpUri});
}

TEST_F(QrImageChannelTest, ATextFileIsNotAnImage)
{
    // The text would make a proper account link, but the file is judged as an image and gets the
    // same error as a path with no file.
    const QString path = write("otpauth://totp/A?secret=JBFHX9CSUMMI2IFV\n", QStringLiteral("accounts.txt"));
    expectError(analyze(path), QStringLiteral("qr-import-failed"),
                QStringLiteral("Unable to open the selected image."));
}

TEST_F(QrImageChannelTest, AMissingFileCannotBeOpened)
{
    expectError(analyze(dir.filePath(QStringLiteral("gone.png"))), QStringLiteral("qr-import-failed"),
                QStringLiteral("Unable to open the selected image."));
}

TEST_F(QrImageChannelTest, ATruncatedImageHasNoContents)
{
    // A valid PNG signature and header chunk, then nothing: recognised as PNG, but no pixels come out.
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // A buffer has no file name to take the format from, so it is given here.
        renderQrCode(otpUri).save(&buffer, "PNG");
    }
    // The signature takes 8 bytes and the header chunk 25, together 33. The 7 bytes left over are
    // too few for another chunk.
    const QString path = write(png.left(40), QStringLiteral("cut.png"));
    expectError(analyze(path), QStringLiteral("qr-import-failed"),
                QStringLiteral("Unable to read image contents."));
}

// An argument to be refused; name becomes part of the test's name and so has to be unique among
// the cases.
struct BadArgument
{
    const char* name;
    EncodableValue value;
};

// Adds the parameter through WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class QrImageBadArgumentTest : public QrImageChannelTest, public ::testing::WithParamInterface<BadArgument>
{
};

TEST_P(QrImageBadArgumentTest, APathThatIsNotATextIsRefused)
{
    expectError(analyze(GetParam().value), QStringLiteral("invalid-argument"),
                QStringLiteral("Image path is required."));
}

// Only a text that is not empty passes as a path. A map, a list or bytes that contain one are
// refused and not unpacked.
INSTANTIATE_TEST_SUITE_P(
    Arguments, QrImageBadArgumentTest,
    ::testing::Values(BadArgument{"None", EncodableValue()},
                      BadArgument{"EmptyText", EncodableValue(QString())},
                      BadArgument{"Number", EncodableValue(42)},
                      BadArgument{"Map", EncodableValue(EncodableMap{
                                             {QStringLiteral("path"), QStringLiteral("/tmp/a.png")}})},
                      BadArgument{"List", EncodableValue(EncodableList{QStringLiteral("/tmp/a.png")})},
                      BadArgument{"Bytes", EncodableValue(QByteArray("/tmp/a.png"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QrImageChannelTest, OtherMethodsAreNotImplemented)
{
    // Differs from the real name only in the case of one letter. The path plays no part, as the
    // method is refused by its name.
    const auto outcome =
        test::run(channel.invokeMethod(QStringLiteral("analyzeQRImage"), QStringLiteral("/tmp/a.png")));
    EXPECT_TRUE(outcome.errorAs<MethodNotImplemented>().has_value());
}

TEST_F(QrImageChannelTest, CallsRunSideBySideAndEachIsAnswered)
{
    const QString one = save(renderQrCode(QStringLiteral("first")), QStringLiteral("1.png"));
    const QString two = save(renderQrCode(QStringLiteral("second")), QStringLiteral("2.png"));
    // Takes what it needs as parameters and captures nothing: parameters are kept in the
    // coroutine's frame, while captures would live only as long as the lambda object.
    auto both = [](MethodChannel* channel, QString a, QString b) -> QCoro::Task<QStringList> {
        // Both calls are made before the first await, so the second is sent without waiting for
        // the first answer.
        auto first = channel->invokeMethod(QStringLiteral("analyzeQrImage"), a);
        auto second = channel->invokeMethod(QStringLiteral("analyzeQrImage"), b);
        const EncodableValue x = co_await std::move(first);
        const EncodableValue y = co_await std::move(second);
        // Each answer is taken from its own call, so the order holds whichever finishes first.
        // With one code per picture, index 0 is the whole result.
        co_return QStringList{*x.asList()->at(0).asString(), *y.asList()->at(0).asString()};
    };
    const auto outcome = test::run(both(&channel, one, two));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome.value, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
}

} // namespace
