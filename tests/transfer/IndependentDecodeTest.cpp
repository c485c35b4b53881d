// Our migration pages checked by tools that share no code with us: the QR codes are read back by ZXing-cpp
// and the payloads are decoded by protoc with the published message layout.
#define ZX_USE_UTF8
#include "app/transfer/ExportFormats.h"
#include "app/transfer/MigrationPayload.h"
#include "app/transfer/QrCodeRenderer.h"
#include "app/vault/Base32.h"
#include "tests/transfer/TransferTestSupport.h"

#include <QProcess>

#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>

using namespace quillo;
using namespace quillo::test;

namespace {

// Each code found gives one string, and an image without a readable code gives an empty list, so
// callers check the size before taking the first text.
QStringList decodeQrCodes(const QImage& image)
{
    // The view below only points into this image's pixels, so the gray copy has to stay alive
    // until ReadBarcodes has run. Grayscale8 stores one byte per pixel, which is the layout that
    // Lum describes.
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    // The row stride is passed because QImage aligns scan lines to 4 bytes: an image 230 pixels
    // wide has rows of 232 bytes, and without the stride each row would appear shifted.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    QStringList texts;
    // fromStdString expects UTF-8. ZX_USE_UTF8 has to be defined before the ZXing header so that
    // text() returns such a string.
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints))
        texts.append(QString::fromStdString(result.text()));
    return texts;
}

// One entry of protoc's text output.
struct DecodedEntry
{
    // Raw bytes, not text: a secret may hold NUL or bytes that are not UTF-8, so it is never
    // passed through QString.
    QByteArray secret;
    QString name;
    QString issuer;
    QString algorithm;
    // The enum's name as protoc prints it, "SIX" or "EIGHT", not a number.
    QString digits;
    QString type;
};

// Entries keep the order in which protoc printed them; the test relies on it to pair them with the
// source accounts.
struct DecodedPayload
{
    QList<DecodedEntry> entries;
    QMap<QString, QString> fields; // version, batch_size, batch_index, batch_id
};

// Undoes the C escapes of protoc's text format (octal bytes, \n, \", \\ ...).
QByteArray unescape(QByteArrayView quoted)
{
    QByteArray out;
    for (qsizetype i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        // A backslash at the very end has nothing to escape and is copied as it is.
        if (c != '\\' || i + 1 >= quoted.size()) {
            out.append(c);
            continue;
        }
        const char next = quoted[++i];
        if (next >= '0' && next <= '7') {
            int value = 0;
            int digits = 0;
            // Takes at most three octal digits, starting with the one already in next. For \336
            // the value goes 3, 27, 222, which is the byte 0xDE; in \1018 the loop stops after 101
            // and the 8 stays an ordinary character.
            while (digits < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7') {
                value = value * 8 + (quoted[i++] - '0');
                ++digits;
            }
            // The loop stopped one past the last digit, and the for statement will advance again;
            // without this step the character after the escape would be lost.
            --i;
            out.append(char(value));
        } else if (next == 'x') {
            const QByteArray hex = quoted.sliced(i + 1, 2).toByteArray();
            out.append(char(hex.toInt(nullptr, 16)));
            i += 2;
        } else {
            switch (next) {
            case 'n':
                out.append('\n');
                break;
            case 'r':
                out.append('\r');
                break;
            case 't':
                out.append('\t');
                break;
            // Quotes and backslashes stand for themselves once the escaping backslash is gone.
            default:
                out.append(next);
            }
        }
    }
    return out;
}

// Pipes the payload through protoc and sorts its text output line by line. The pointer entry is
// the parser's only state: null at the top level, otherwise the otp_parameters block being filled.
DecodedPayload decodeWithProtoc(const QByteArray& payload)
{
    QProcess protoc;
    protoc.start(QStringLiteral(QUILLO_PROTOC),
                 {u"--proto_path="_s + QStringLiteral(QUILLO_TRANSFER_FIXTURES),
                  u"--decode=MigrationPayload"_s, u"google_migration.proto"_s});
    if (!protoc.waitForStarted()) {
        // ADD_FAILURE and a plain return are used because gtest's ASSERT macros work only in
        // functions returning void.
        ADD_FAILURE() << "protoc is missing: run scripts/install-deps.sh";
        return {};
    }
    protoc.write(payload);
    // protoc reads its input up to end of file, so the channel must be closed before waiting, or
    // both sides would wait for each other.
    protoc.closeWriteChannel();
    protoc.waitForFinished();
    EXPECT_EQ(protoc.exitCode(), 0) << protoc.readAllStandardError().toStdString();

    DecodedPayload decoded;
    DecodedEntry* entry = nullptr;
    for (const QByteArray& rawLine : protoc.readAllStandardOutput().split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line == "otp_parameters {") {
            decoded.entries.append(DecodedEntry{});
            // The pointer is valid until the next append to the list, and that append is followed
            // at once by a new assignment.
            entry = &decoded.entries.last();
            continue;
        }
        if (line == "}") {
            entry = nullptr;
            continue;
        }
        const qsizetype colon = line.indexOf(": ");
        // Skips lines that carry no value, such as the empty piece after the last newline.
        if (colon < 0) continue;
        const QByteArray key = line.first(colon);
        QByteArray value = line.sliced(colon + 2);
        // Strings and bytes come quoted, enum names and numbers do not. The slice drops both
        // quotes: "bob" has 5 characters with them, so 3 are kept from position 1.
        if (value.startsWith('"')) value = unescape(QByteArrayView(value).sliced(1, value.size() - 2));
        if (!entry) {
            decoded.fields.insert(QString::fromUtf8(key), QString::fromUtf8(value));
        } else if (key == "secret") {
            entry->secret = value;
        } else if (key == "name") {
            entry->name = QString::fromUtf8(value);
        } else if (key == "issuer") {
            entry->issuer = QString::fromUtf8(value);
        } else if (key == "algorithm") {
            entry->algorithm = QString::fromUtf8(value);
        } else if (key == "digits") {
            entry->digits = QString::fromUtf8(value);
        } else if (key == "type") {
            entry->type = QString::fromUtf8(value);
        }
    }
    return decoded;
}

// Takes the rest of the URI after "data=", so data has to be the last parameter. No
// percent-decoding is done.
QByteArray payloadOf(const QString& uri)
{
    const QString data = uri.mid(uri.indexOf(u"data="_s) + 5);
    return QByteArray::fromBase64(data.toLatin1(), QByteArray::Base64UrlEncoding);
}

// Twelve accounts fill one page of ten and a second of two. The fields vary with different periods
// of i, so that mixed-up fields or entries show as mismatches.
TEST(IndependentDecode, MigrationPagesReadBackByZxingAndProtoc)
{
    QList<Account> accounts;
    for (int i = 0; i < 12; ++i) {
        Account account;
        account.id = QString::number(i);
        account.issuer = i % 3 == 0 ? u"银行 "_s + QString::number(i) : u"Issuer"_s;
        account.name = i == 5 ? QString() : u"user"_s + QString::number(i) + u"@example.com"_s;
        account.secret = i % 2 ? u"JBFHX9CSUMMI2IFV"_s : u"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"_s;
        // The lower-case sha512 checks that the writer ignores case; the expectation below
        // compares with the upper-case name.
        account.algorithm = i % 4 == 1 ? u"SHA256"_s : i % 4 == 2 ? u"sha512"_s : u"SHA1"_s;
        account.digits = i % 5 == 0 ? 8 : 6;
        account.period = i == 7 ? 60 : 30;
        accounts.append(account);
    }
    const qint64 micros = 1'765'432'109'876'543;
    const QList<MigrationPage> pages = buildMigrationPages(accounts, ManualClock(micros).clock());
    ASSERT_EQ(pages.size(), 2);

    int accountIndex = 0;
    for (const MigrationPage& page : pages) {
        const QStringList scanned = decodeQrCodes(renderQrCode(page.uri));
        ASSERT_EQ(scanned.size(), 1);
        EXPECT_EQ(scanned.first(), page.uri);

        const DecodedPayload decoded = decodeWithProtoc(payloadOf(scanned.first()));
        EXPECT_EQ(decoded.fields.value(u"version"_s), u"1"_s);
        EXPECT_EQ(decoded.fields.value(u"batch_size"_s), u"2"_s);
        // A batch_index of 0 may be missing from protoc's output, hence the fallback to "0".
        EXPECT_EQ(decoded.fields.value(u"batch_index"_s, u"0"_s), QString::number(page.pageIndex));
        // The id is the time in milliseconds cut to 31 bits: 1765432109876 becomes 200551220.
        EXPECT_EQ(decoded.fields.value(u"batch_id"_s), QString::number((micros / 1000) & 0x7FFFFFFF));
        ASSERT_EQ(decoded.entries.size(), page.accounts.size());
        for (const DecodedEntry& entry : decoded.entries) {
            // The index runs on across pages, so the entries must follow the order of the original
            // list without a gap.
            const Account& account = accounts[accountIndex++];
            EXPECT_TRUE(entry.secret == base32DecodeStrict(account.secret)) << "account " << accountIndex;
            EXPECT_EQ(entry.name, account.name);
            EXPECT_EQ(entry.issuer, account.issuer);
            EXPECT_EQ(entry.algorithm, account.algorithm.toUpper());
            EXPECT_EQ(entry.digits, account.digits == 8 ? u"EIGHT"_s : u"SIX"_s);
            EXPECT_EQ(entry.type, u"TOTP"_s);
        }
    }
    // Twelve here means that no account was lost between the pages.
    EXPECT_EQ(accountIndex, accounts.size());
}

TEST(IndependentDecode, StandardCodesReadBackByZxing)
{
    Account account;
    account.id = u"x"_s;
    account.issuer = u"示例 公司"_s;
    account.name = u"张三@example.com"_s;
    account.secret = u"JBFHX9CSUMMI2IFV"_s;
    const QList<QrPageItem> items = standardQrItems({account});
    ASSERT_EQ(items.size(), 1);
    // Comparing whole lists checks the number of codes and the non-ASCII text in one step.
    EXPECT_EQ(decodeQrCodes(renderQrCode(items.first().payload)), QStringList{items.first().payload});
}

TEST(QrRenderer, DrawsBlackModulesOnWhiteInsideTheMargin)
{
    const QImage image = renderQrCode(u"otpauth://totp/a?secret=MFRGG"_s);
    EXPECT_EQ(image.size(), QSize(280, 280));
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // The drawing area covers pixels 10 to 269 in both directions, 260 pixels a side.
            const bool inMargin = x < 10 || y < 10 || x >= 270 || y >= 270;
            ASSERT_TRUE(pixel == qRgb(255, 255, 255) || (!inMargin && pixel == qRgb(0, 0, 0)))
                << "pixel " << x << "," << y;
            if (pixel == qRgb(0, 0, 0)) ++dark;
        }
    }
    // A quarter of the area is 16900 pixels, a floor that a nearly blank image would miss.
    EXPECT_GT(dark, 260 * 260 / 4);
    // the finder pattern's corner module touches the margin
    EXPECT_EQ(image.pixel(10, 10), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(269, 10), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(10, 269), qRgb(0, 0, 0));
}

TEST(QrRenderer, UsesTheSmallestVersionAtLevelL)
{
    // 17 bytes fit version 1 at level L (21 modules); 18 bytes need version 2 (25 modules). Measured at a
    // size where a module is exactly 10 pixels: the top-left finder pattern is 7 modules wide.
    const auto modulesAcross = [](const QString& payload, int modules) {
        const QImage image = renderQrCode(payload, modules * 10 + 20, 10);
        // the first light pixel after the finder's dark top row marks 7 modules
        int x = 10;
        while (x < image.width() && image.pixel(x, 10) == qRgb(0, 0, 0))
            ++x;
        // The dark run must be 70 pixels long and the last pixel of the expected width must be
        // dark, as the right finder pattern ends there.
        return (x - 10) / 10 == 7 && image.pixel(10 + modules * 10 - 1, 10) == qRgb(0, 0, 0);
    };
    EXPECT_TRUE(modulesAcross(u"12345678901234567"_s, 21));
    EXPECT_TRUE(modulesAcross(u"123456789012345678"_s, 25));
    // Shows that the helper can say no: 25 modules squeezed into 210 pixels are 8.4 pixels each,
    // so the finder is about 59 pixels wide, not 70.
    EXPECT_FALSE(modulesAcross(u"123456789012345678"_s, 21));
}

} // namespace
