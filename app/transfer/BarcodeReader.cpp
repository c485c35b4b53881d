#include "app/transfer/BarcodeReader.h"

#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace quillo {

namespace {

// Pictures larger than this on their long side are read downscaled first: decoding cost grows with the
// pixel count, and most codes in a photo are large enough to be read at a quarter of the pixels.
constexpr int overviewSide = 1600;
// A region cut from the full-resolution picture around a symbol seen in the overview, enlarged by this
// share of its size on every side so the quiet zone and a slightly misplaced outline fit.
constexpr double regionMargin = 0.35;
// Pictures at most this large on their long side also get an enlarged pass for modules of a pixel or less.
constexpr int enlargeSide = 900;

QImage toGrey(const QImage& picture)
{
    if (picture.format() == QImage::Format_Grayscale8) return picture;
    if (picture.hasAlphaChannel()) {
        // Transparent pixels would turn black in a plain conversion; lay the picture on white first.
        QImage flat(picture.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, picture);
        painter.end();
        return flat.convertToFormat(QImage::Format_Grayscale8);
    }
    return picture.convertToFormat(QImage::Format_Grayscale8);
}

// One image handed to the decoder and how its pixels map back to the picture: picture = image * scale +
// offset.
struct Layer
{
    QImage image;
    double scale = 1.0;
    QPointF offset;
};

QPointF centreOf(const QPolygonF& polygon)
{
    QPointF sum;
    for (const QPointF& p : polygon)
        sum += p;
    return polygon.isEmpty() ? sum : sum / double(polygon.size());
}

double extentOf(const QPolygonF& polygon)
{
    const QRectF box = polygon.boundingRect();
    return std::max(box.width(), box.height());
}

class Results
{
public:
    void read(const Layer& layer, const ZXing::DecodeHints& hints, BarcodeReadStats* stats)
    {
        if (layer.image.isNull() || layer.image.width() < 8 || layer.image.height() < 8) return;
        if (stats) ++stats->passes;
        const ZXing::ImageView view(layer.image.constBits(), layer.image.width(), layer.image.height(),
                                    ZXing::ImageFormat::Lum, int(layer.image.bytesPerLine()));
        for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
            QPolygonF corners;
            for (int i = 0; i < 4; ++i) {
                const auto point = result.position()[i];
                corners << QPointF(point.x, point.y) * layer.scale + layer.offset;
            }
            const QString text = QString::fromStdString(result.text());
            if (result.isValid() && !text.isEmpty()) {
                add(FoundBarcode{text, QString::fromLatin1(ZXing::ToString(result.format())), corners});
            } else if (result.format() != ZXing::BarcodeFormat::None) {
                m_unread.append(corners);
            }
        }
    }

    // Symbols that were seen by some pass but that no pass has read so far.
    QList<QPolygonF> unread() const
    {
        QList<QPolygonF> left;
        for (const QPolygonF& outline : m_unread) {
            const QPointF centre = centreOf(outline);
            const bool covered =
                std::any_of(m_found.cbegin(), m_found.cend(), [&](const FoundBarcode& found) {
                    return found.corners.boundingRect().contains(centre);
                });
            const bool listed = std::any_of(left.cbegin(), left.cend(), [&](const QPolygonF& other) {
                return other.boundingRect().contains(centre);
            });
            if (!covered && !listed) left.append(outline);
        }
        return left;
    }

    bool empty() const { return m_found.isEmpty(); }
    // Done when something was read and nothing seen is left unread.
    bool complete() const { return !m_found.isEmpty() && unread().isEmpty(); }

    QList<FoundBarcode> inReadingOrder() const
    {
        QList<FoundBarcode> sorted = m_found;
        std::stable_sort(sorted.begin(), sorted.end(), [](const FoundBarcode& a, const FoundBarcode& b) {
            return centreOf(a.corners).y() < centreOf(b.corners).y();
        });
        // Codes whose centres fall within the first one's height form a row; a row reads left to right.
        QList<FoundBarcode> ordered;
        for (qsizetype start = 0; start < sorted.size();) {
            const QRectF first = sorted[start].corners.boundingRect();
            qsizetype end = start + 1;
            while (end < sorted.size() && centreOf(sorted[end].corners).y() <= first.bottom())
                ++end;
            QList<FoundBarcode> row = sorted.mid(start, end - start);
            std::stable_sort(row.begin(), row.end(), [](const FoundBarcode& a, const FoundBarcode& b) {
                return centreOf(a.corners).x() < centreOf(b.corners).x();
            });
            ordered.append(row);
            start = end;
        }
        return ordered;
    }

private:
    void add(FoundBarcode barcode)
    {
        const QPointF centre = centreOf(barcode.corners);
        const double size = extentOf(barcode.corners);
        for (const FoundBarcode& known : std::as_const(m_found)) {
            // The same symbol read again by another pass; the same code elsewhere in the picture stays.
            const QPointF distance = centreOf(known.corners) - centre;
            if (known.text == barcode.text && known.format == barcode.format &&
                std::hypot(distance.x(), distance.y()) < 0.5 * std::max(size, extentOf(known.corners)))
                return;
        }
        m_found.append(std::move(barcode));
    }

    QList<FoundBarcode> m_found;
    QList<QPolygonF> m_unread;
};

ZXing::DecodeHints baseHints(ReadEffort effort)
{
    ZXing::DecodeHints hints;
    hints.setTryHarder(true);
    // Turning the picture only helps linear barcodes (QR codes are found at any angle); a camera frame
    // is better spent on the next frame.
    hints.setTryRotate(effort == ReadEffort::Picture);
    hints.setTryDownscale(true);
    // Symbols found but not decoded come back too: they say where a closer look is worth it.
    hints.setReturnErrors(true);
    return hints;
}

QImage inverted(const QImage& grey)
{
    QImage out = grey.copy();
    out.invertPixels();
    return out;
}

// Unsharp masking with a 3×3 box: restores the edges between modules that blur has washed out.
QImage sharpened(const QImage& grey)
{
    const int w = grey.width();
    const int h = grey.height();
    QImage out(w, h, QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y) {
        const uchar* above = grey.constScanLine(std::max(0, y - 1));
        const uchar* line = grey.constScanLine(y);
        const uchar* below = grey.constScanLine(std::min(h - 1, y + 1));
        uchar* target = out.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const int l = std::max(0, x - 1);
            const int r = std::min(w - 1, x + 1);
            const int box =
                above[l] + above[x] + above[r] + line[l] + line[x] + line[r] + below[l] + below[x] + below[r];
            const int value = line[x] + 2 * (9 * line[x] - box) / 9;
            target[x] = uchar(std::clamp(value, 0, 255));
        }
    }
    return out;
}

// Half the size in each direction, each pixel the mean of four: cheap, and a true average keeps thin
// modules grey instead of dropping them.
Layer halved(const Layer& layer)
{
    const QImage& source = layer.image;
    QImage out(source.width() / 2, source.height() / 2, QImage::Format_Grayscale8);
    for (int y = 0; y < out.height(); ++y) {
        const uchar* top = source.constScanLine(2 * y);
        const uchar* bottom = source.constScanLine(2 * y + 1);
        uchar* target = out.scanLine(y);
        for (int x = 0; x < out.width(); ++x)
            target[x] = uchar((top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1] + 2) / 4);
    }
    return Layer{out, layer.scale * 2.0, layer.offset};
}

Layer scaledLayer(const Layer& layer, double factor)
{
    const QSize size(int(std::lround(layer.image.width() * factor)),
                     int(std::lround(layer.image.height() * factor)));
    return Layer{layer.image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                 layer.scale / factor, layer.offset};
}

// The cheap first look: the whole picture, or for a large photo a downscaled copy and then the
// full-resolution regions of the symbols the copy showed but could not read. Gives what the harder passes
// should look at again.
QList<Layer> firstLook(const QImage& grey, ReadEffort effort, Results& results, BarcodeReadStats* stats)
{
    const Layer full{grey, 1.0, QPointF()};
    const int side = std::max(grey.width(), grey.height());
    if (side <= overviewSide) {
        results.read(full, baseHints(effort), stats);
        return {full};
    }
    QList<Layer> looked;
    // Halve until the copy fits: a finder pattern keeps at least a few pixels per module in most photos.
    QList<Layer> pyramid{halved(full)};
    while (std::max(pyramid.last().image.width(), pyramid.last().image.height()) > overviewSide)
        pyramid.append(halved(pyramid.last()));
    ZXing::DecodeHints hints = baseHints(effort);
    hints.setTryDownscale(false); // the copies are the downscaling
    // Coarsest first; a finer copy only while nothing at all has been seen.
    // Only the coarsest copy goes on to the harder passes, which would cost too much on the finer ones.
    for (auto layer = pyramid.crbegin(); layer != pyramid.crend(); ++layer) {
        results.read(*layer, hints, stats);
        if (layer == pyramid.crbegin()) looked.append(*layer);
        if (!results.empty() || !results.unread().isEmpty()) break;
    }
    for (const QPolygonF& outline : results.unread()) {
        const QRectF box = outline.boundingRect();
        const QRectF region = box.adjusted(-regionMargin * box.width(), -regionMargin * box.height(),
                                           regionMargin * box.width(), regionMargin * box.height())
                                  .intersected(QRectF(grey.rect()));
        const QRect pixels = region.toAlignedRect().intersected(grey.rect());
        if (pixels.isEmpty()) continue;
        const Layer part{grey.copy(pixels), 1.0, QPointF(pixels.topLeft())};
        results.read(part, baseHints(effort), stats);
        looked.append(part);
    }
    return looked;
}

} // namespace

QList<FoundBarcode> readBarcodes(const QImage& picture, ReadEffort effort, BarcodeReadStats* stats)
{
    if (picture.isNull()) return {};
    const QImage grey = toGrey(picture);
    Results results;
    const QList<Layer> looked = firstLook(grey, effort, results, stats);
    if (results.complete()) return results.inReadingOrder();

    // Harder passes, over what the first look covered; each stops the search once it leaves nothing unread.
    // A camera frame takes only the inverted pass: the next frame is the better second chance.
    using Variant = Layer (*)(const Layer&);
    QList<Variant> variants;
    variants.append([](const Layer& l) { return Layer{inverted(l.image), l.scale, l.offset}; });
    if (effort == ReadEffort::Picture) {
        variants.append([](const Layer& l) { return Layer{sharpened(l.image), l.scale, l.offset}; });
        variants.append([](const Layer& l) {
            const int side = std::max(l.image.width(), l.image.height());
            return side <= enlargeSide ? scaledLayer(l, 2.0) : Layer{};
        });
    }
    for (const Variant& variant : std::as_const(variants)) {
        for (const Layer& layer : looked)
            results.read(variant(layer), baseHints(effort), stats);
        if (results.complete()) return results.inReadingOrder();
    }
    if (effort == ReadEffort::Picture) {
        // Another way to binarize: a global threshold copes with some uneven prints the local one splits.
        ZXing::DecodeHints global = baseHints(effort);
        global.setBinarizer(ZXing::Binarizer::GlobalHistogram);
        for (const Layer& layer : looked)
            results.read(layer, global, stats);
    }
    return results.inReadingOrder();
}

QList<FoundBarcode> readBarcodesSinglePass(const QImage& picture)
{
    if (picture.isNull()) return {};
    const QImage grey = toGrey(picture);
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                int(grey.bytesPerLine()));
    QList<FoundBarcode> found;
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, ZXing::DecodeHints())) {
        if (!result.isValid()) continue;
        const QString text = QString::fromStdString(result.text());
        if (text.isEmpty()) continue;
        QPolygonF corners;
        for (int i = 0; i < 4; ++i)
            corners << QPointF(result.position()[i].x, result.position()[i].y);
        found.append(FoundBarcode{text, QString::fromLatin1(ZXing::ToString(result.format())), corners});
    }
    return found;
}

QStringList barcodeTexts(const QList<FoundBarcode>& barcodes)
{
    QStringList texts;
    texts.reserve(barcodes.size());
    for (const FoundBarcode& barcode : barcodes)
        texts.append(barcode.text);
    return texts;
}

} // namespace quillo
