/*
 * Draws QR codes for two fixed payloads and spoils them with image operations, giving each picture
 * together with the texts a reader should find in it. degradedQrPicture() chooses by name: it
 * renders a payload at some module size, sends the image through a helper where the variation
 * needs one, and sets the expected payloads. The helpers share no state and pass whole images
 * along. Those that work on pixels first convert to 8-bit grey, so a scan line is one byte per
 * pixel. Noise and clutter come from generators with fixed seeds, which keeps every run alike.
 */
#include "tests/support/DegradedQrFixtures.h"

#include "app/transfer/QrCodeRenderer.h"

#include <QBuffer>
#include <QPainter>
#include <QRandomGenerator>
#include <QTransform>
#include <qrencode.h>

#include <cmath>
#include <memory>
#include <vector>

namespace quillo::test {

namespace {

// White border on each side of the code, counted in modules, so it grows with the module size.
constexpr int quietModules = 4;

// Encodes the payload only to learn how many modules a side has, border not included. Version 0
// lets the library pick the smallest symbol that fits at level L. renderQrModules() depends on
// renderQrCode() arriving at the same symbol size; otherwise its modules would not be whole
// pixels.
int moduleCount(const QString& payload)
{
    const QByteArray bytes = payload.toUtf8();
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_L),
        &QRcode_free);
    // The encoder returns null when it fails, for instance on a payload too long for any symbol;
    // the count is then 0.
    return code ? code->width : 0;
}

// An image already in this format comes back sharing its pixels; the first non-const scanLine()
// call detaches it, so callers can write to the result without touching their input.
QImage grey(const QImage& image) { return image.convertToFormat(QImage::Format_Grayscale8); }

// Draws `image` turned by `degrees` around its centre on a white canvas large enough to hold it.
QImage rotated(const QImage& image, double degrees)
{
    const QTransform turn = QTransform().rotate(degrees);
    // The box around the turned picture: a 100-pixel square turned by 15 degrees needs about 122
    // pixels each way (100 × (0.966 + 0.259)). The 20 added below leave ten white pixels on each
    // side.
    const QRect bounds = turn.mapRect(image.rect());
    QImage canvas(bounds.size() + QSize(20, 20), QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The order matters: the origin moves to the canvas centre, the axes turn there, and the
    // picture is then drawn half its size up and left, so it turns around its own centre.
    painter.translate(canvas.width() / 2.0, canvas.height() / 2.0);
    painter.rotate(degrees);
    painter.drawImage(QPointF(-image.width() / 2.0, -image.height() / 2.0), image);
    painter.end();
    return grey(canvas);
}

// Adds zero-mean Gaussian noise of the given strength (grey levels) to every pixel.
QImage noisy(const QImage& image, double sigma, quint32 seed)
{
    QImage out = grey(image);
    // One generator runs through the pixels row by row, so the same seed and size give the same
    // noise.
    QRandomGenerator random(seed);
    for (int y = 0; y < out.height(); ++y) {
        uchar* line = out.scanLine(y);
        for (int x = 0; x < out.width(); ++x) {
            // Box-Muller from two uniform draws.
            const double u1 = std::max(1e-12, random.generateDouble());
            const double u2 = random.generateDouble();
            const double n = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2) * sigma;
            // The clamp has to come before the narrowing: 250 plus 20 would otherwise wrap from
            // 270 to 14, a dark speck in a white area.
            line[x] = uchar(std::clamp(int(std::lround(line[x] + n)), 0, 255));
        }
    }
    return out;
}

// Encodes and decodes in memory, so the block artefacts are real ones. It needs Qt's JPEG plugin;
// without it the result is a null image.
QImage jpegRoundTrip(const QImage& image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    buffer.close();
    QImage decoded;
    decoded.loadFromData(bytes, "JPG");
    return decoded;
}

// Maps black to `dark` and white to `light` (grey levels), keeping what lies between proportional.
QImage lowContrast(const QImage& image, int dark, int light)
{
    QImage out = grey(image);
    for (int y = 0; y < out.height(); ++y) {
        uchar* line = out.scanLine(y);
        // Integer arithmetic, which cannot leave the range from dark to light. With 102 and 153,
        // black becomes 102, white 153, and 128 gives 102 + 51 × 128 / 255 = 127.
        for (int x = 0; x < out.width(); ++x)
            line[x] = uchar(dark + (light - dark) * line[x] / 255);
    }
    return out;
}

// The picture seen from below and to the side: the top edge narrower than the bottom, one side shorter.
QImage keystone(const QImage& image)
{
    const double w = image.width();
    const double h = image.height();
    const QPolygonF from({QPointF(0, 0), QPointF(w, 0), QPointF(w, h), QPointF(0, h)});
    // The corners are listed in the same order as in `from`, clockwise from the top left, because
    // quadToQuad() pairs them by position. The top edge shrinks to 0.64 of the width and the left
    // side to 0.86 of the height.
    const QPolygonF to(
        {QPointF(0.22 * w, 0.08 * h), QPointF(0.86 * w, 0.0), QPointF(w, h), QPointF(0.0, 0.94 * h)});
    QTransform warp;
    QTransform::quadToQuad(from, to, warp);
    QImage canvas(image.size() + QSize(40, 40), QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(20, 20);
    // `true` combines the warp with the shift by 20 pixels; replacing the transform would drop the
    // shift and push the picture against the canvas edge.
    painter.setTransform(warp, true);
    painter.drawImage(0, 0, image);
    painter.end();
    return grey(canvas);
}

QImage twoCodes(const QImage& left, const QImage& right)
{
    // The 120 extra pixels of width are three gaps of 40: left, middle and right. The taller code
    // decides the height.
    QImage canvas(left.width() + right.width() + 120, std::max(left.height(), right.height()) + 80,
                  QImage::Format_RGB32);
    canvas.fill(QColor(236, 236, 232));
    QPainter painter(&canvas);
    painter.drawImage(40, 40, left);
    // Centres the right code on the left one. A right code that is 48 pixels taller starts at y =
    // 40 - 24 = 16.
    painter.drawImage(80 + left.width(), 40 + (left.height() - right.height()) / 2, right);
    painter.end();
    return grey(canvas);
}

// A 4000×3000 picture like a phone photo of a desk: uneven light, clutter, sensor noise, and the code small
// and slightly turned and soft near the bottom-right corner.
QImage photo(const QImage& code)
{
    QImage canvas(4000, 3000, QImage::Format_RGB32);
    QPainter painter(&canvas);
    QLinearGradient light(0, 0, 4000, 3000);
    light.setColorAt(0.0, QColor(92, 84, 76));
    light.setColorAt(0.6, QColor(160, 150, 138));
    light.setColorAt(1.0, QColor(120, 112, 104));
    painter.fillRect(canvas.rect(), light);
    // All clutter draws on this one sequence, so an added or removed draw changes everything
    // painted after it.
    QRandomGenerator random(1504);
    for (int i = 0; i < 160; ++i) {
        const int shade = 40 + int(random.bounded(180));
        painter.setPen(QPen(QColor(shade, shade, shade), 1 + random.bounded(12)));
        painter.setBrush(i % 3 == 0 ? QBrush(QColor(shade, shade - 10 > 0 ? shade - 10 : 0, shade))
                                    : Qt::NoBrush);
        const QRect box(int(random.bounded(3800)), int(random.bounded(2800)), 40 + int(random.bounded(500)),
                        20 + int(random.bounded(300)));
        // The test comes after this round's random draws, so a skipped box uses up as many numbers
        // as a painted one.
        if (box.intersects(QRect(3300, 2300, 700, 700))) continue; // keep the code's paper clear
        if (i % 2 == 0)
            painter.drawRect(box);
        else
            painter.drawLine(box.topLeft(), box.bottomRight());
    }
    // Printed text-like stripes: many small dark bars, which look a little like finder patterns to a scanner.
    for (int row = 0; row < 40; ++row) {
        for (int col = 0; col < 60; ++col) {
            if (random.bounded(4) == 0) continue;
            // Bars are 6 to 23 pixels wide at a pitch of 28, so at least 5 pixels stay free
            // between neighbours. The block ends near (1875, 1874), far from the sheet of paper.
            painter.fillRect(200 + col * 28, 300 + row * 40, 6 + int(random.bounded(18)), 14,
                             QColor(30, 30, 30));
        }
    }
    // A null code gives the same desk without the sheet, with equal blur and noise, so the two
    // photos differ only in that corner.
    if (code.isNull()) {
        painter.end();
        return noisy(gaussianBlur(canvas, 0.8), 10.0, 77);
    }
    // The sheet of paper with the code, turned a little.
    painter.save();
    // Turned by 6 degrees, the 440-pixel sheet reaches about 242 pixels from its centre, from x
    // 3318 to 3802 and from y 2338 to 2822. That lies inside the area the clutter leaves free;
    // moving the sheet means moving that area too.
    painter.translate(3560, 2580);
    painter.rotate(-6);
    painter.fillRect(QRectF(-220, -220, 440, 440), QColor(228, 226, 220));
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QPointF(-code.width() / 2.0, -code.height() / 2.0), code);
    painter.restore();
    painter.end();
    // Blur before noise, as in a camera, where the lens softens the scene and the sensor adds
    // grain. The other order would smooth the grain away.
    return noisy(gaussianBlur(canvas, 0.8), 10.0, 77);
}

} // namespace

QString degradedPayloadA()
{
    return QStringLiteral(
        "otpauth://totp/Fixture%20Bank:alice@example.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
        "&issuer=Fixture%20Bank&algorithm=SHA1&digits=6&period=30");
}

// The bytes run 11, 48, 85 and so on modulo 256; the step of 37 is odd, so no value repeats within
// the 180. Base64 makes 240 characters of them, and percent-encoding protects + and / inside the
// query.
QString degradedPayloadB()
{
    QByteArray data;
    for (int i = 0; i < 180; ++i)
        data.append(char((i * 37 + 11) & 0xff));
    return QStringLiteral("otpauth-migration://offline?data=") +
           QString::fromLatin1(data.toBase64().toPercentEncoding());
}

// The side is an exact multiple of the module count, so no module is stretched: 45 modules at 2
// pixels with a margin of 8 make 45 × 2 + 16 = 106 pixels.
QImage renderQrModules(const QString& payload, int modulePixels)
{
    const int modules = moduleCount(payload);
    const int margin = quietModules * modulePixels;
    return grey(renderQrCode(payload, modules * modulePixels + 2 * margin, margin));
}

// A Gaussian splits into a horizontal and a vertical pass, so each pixel costs two short sums and
// not a whole square of weights. Sigma must be above 0, as the weights divide by it.
QImage gaussianBlur(const QImage& image, double sigma)
{
    const QImage source = grey(image);
    // Three sigma on each side hold nearly all of the curve: sigma 0.8 gives radius 3 and 7
    // weights, sigma 2 gives radius 6 and 13.
    const int radius = int(std::ceil(3 * sigma));
    std::vector<double> kernel(size_t(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i)
        sum += kernel[size_t(i + radius)] = std::exp(-i * i / (2 * sigma * sigma));
    // With weights that sum to 1, even areas keep their grey level.
    for (double& k : kernel)
        k /= sum;
    const int w = source.width();
    const int h = source.height();
    // The first pass stays in doubles, so rounding happens just once, at the end.
    std::vector<double> pass(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        const uchar* line = source.constScanLine(y);
        for (int x = 0; x < w; ++x) {
            double v = 0;
            // Beyond the border the edge pixel is repeated, so the rim does not darken.
            for (int i = -radius; i <= radius; ++i)
                v += kernel[size_t(i + radius)] * line[std::clamp(x + i, 0, w - 1)];
            pass[size_t(y) * size_t(w) + size_t(x)] = v;
        }
    }
    QImage out(w, h, QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y) {
        uchar* line = out.scanLine(y);
        for (int x = 0; x < w; ++x) {
            double v = 0;
            for (int i = -radius; i <= radius; ++i)
                v += kernel[size_t(i + radius)] *
                     pass[size_t(std::clamp(y + i, 0, h - 1)) * size_t(w) + size_t(x)];
            line[x] = uchar(std::clamp(int(std::lround(v)), 0, 255));
        }
    }
    return out;
}

// Every name here must have a branch in degradedQrPicture(). The photo without a code is left out
// because it has no payload to find.
QStringList degradedQrNames()
{
    return {QStringLiteral("modules_1px"),    QStringLiteral("modules_2px"), QStringLiteral("rotated_15"),
            QStringLiteral("rotated_90"),     QStringLiteral("blur_sigma1"), QStringLiteral("blur_sigma2"),
            QStringLiteral("noise_heavy"),    QStringLiteral("jpeg_q30"),    QStringLiteral("low_contrast"),
            QStringLiteral("inverted"),       QStringLiteral("keystone"),    QStringLiteral("two_codes"),
            QStringLiteral("photo_4000x3000")};
}

DegradedQrPicture degradedQrPicture(const QString& name)
{
    const QString a = degradedPayloadA();
    const QString b = degradedPayloadB();
    // Payload A is the default, so a branch that draws something else must set the list itself. An
    // unknown name passes through all branches and keeps the null image.
    DegradedQrPicture picture{name, QImage(), {a}};
    if (name == u"modules_1px") {
        picture.image = renderQrModules(a, 1);
    } else if (name == u"modules_2px") {
        picture.image = renderQrModules(b, 2);
        picture.payloads = {b};
    } else if (name == u"rotated_15") {
        picture.image = rotated(renderQrModules(a, 3), 15);
    } else if (name == u"rotated_90") {
        picture.image = rotated(renderQrModules(b, 2), 90);
        picture.payloads = {b};
    } else if (name == u"blur_sigma1") {
        picture.image = gaussianBlur(renderQrModules(a, 3), 1.0);
    } else if (name == u"blur_sigma2") {
        picture.image = gaussianBlur(renderQrModules(a, 4), 2.0);
    } else if (name == u"noise_heavy") {
        picture.image = noisy(renderQrModules(a, 3), 80.0, 42);
    } else if (name == u"jpeg_q30") {
        picture.image = jpegRoundTrip(renderQrModules(b, 2), 30);
        picture.payloads = {b};
    } else if (name == u"low_contrast") {
        // Leaves 51 grey levels between dark and light, a fifth of the full range.
        picture.image = lowContrast(renderQrModules(a, 3), 102, 153);
    } else if (name == u"inverted") {
        // The border is inverted too, so the light code sits on a black surround.
        picture.image = renderQrModules(a, 3);
        picture.image.invertPixels();
    } else if (name == u"keystone") {
        // Modules of 5 pixels, since the top edge shrinks to 0.64 and leaves about 3.2 pixels for
        // each module there.
        picture.image = keystone(renderQrModules(a, 5));
    } else if (name == u"two_codes") {
        // Left to right, matching the order of the payloads below.
        picture.image = twoCodes(renderQrModules(a, 3), renderQrModules(b, 3));
        picture.payloads = {a, b};
    } else if (name == u"photo_4000x3000") {
        picture.image = photo(renderQrModules(a, 4));
    } else if (name == u"photo_without_code") {
        picture.image = photo(QImage());
        picture.payloads.clear();
    }
    return picture;
}

} // namespace quillo::test
