// Detection rate and cost of the barcode reader over the degraded pictures, beside the old single pass.
//
//   barcode_reader_bench            the table: per picture, read or not, CPU ms and decoder passes
//   barcode_reader_bench FILE       reads one picture file in this process; prints CPU ms and peak memory
//
// The table runs the 4000×3000 photo once more in a child process from a PNG file, so its peak memory is the
// reader's (plus the decoded file), not the fixture generator's.

#include "app/transfer/BarcodeReader.h"
#include "tests/support/DegradedQrFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace quillo;

namespace {

double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The high-water mark of this process's resident memory (getrusage's figure would carry the parent's
// peak over the exec of the child).
double peakMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

bool readsAll(const QStringList& texts, const QStringList& payloads)
{
    return std::all_of(payloads.cbegin(), payloads.cend(),
                       [&](const QString& p) { return texts.contains(p); });
}

template <typename Read>
std::pair<bool, double> measure(const test::DegradedQrPicture& picture, Read read, int runs)
{
    std::vector<double> times;
    bool ok = false;
    for (int i = 0; i < runs; ++i) {
        const double start = cpuMs();
        ok = readsAll(barcodeTexts(read(picture.image)), picture.payloads);
        times.push_back(cpuMs() - start);
    }
    std::sort(times.begin(), times.end());
    return {ok, times[times.size() / 2]};
}

const char* label(const test::DegradedQrPicture& picture, bool ok)
{
    if (picture.payloads.isEmpty()) return "(none)";
    return ok ? "read" : "MISSED";
}

int readOneFile(const QString& path)
{
    std::printf("peak at start %.0f MiB\n", peakMiB());
    const double start = cpuMs();
    const QImage image(path);
    const double loaded = cpuMs();
    const double loadedPeak = peakMiB();
    BarcodeReadStats stats;
    const QList<FoundBarcode> found = readBarcodes(image, ReadEffort::Picture, &stats);
    const double done = cpuMs();
    std::printf("file %s (%s): %lld codes, load %.0f ms, read %.0f ms CPU, %d passes; peak %.0f MiB after "
                "loading, %.0f MiB after reading\n",
                qPrintable(QDir(path).dirName()),
                image.format() == QImage::Format_Grayscale8 ? "grey" : "colour",
                static_cast<long long>(found.size()), loaded - start, done - loaded, stats.passes, loadedPeak,
                peakMiB());
    return found.isEmpty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1) return readOneFile(QString::fromLocal8Bit(argv[1]));

    std::printf("%-18s %-11s %10s   %-6s %10s %7s\n", "picture", "single pass", "ms", "reader", "ms",
                "passes");
    int baselineRead = 0;
    int readerRead = 0;
    const QStringList names = test::degradedQrNames();
    QStringList rows = names;
    rows.append(QStringLiteral("photo_without_code"));
    QTemporaryDir dir;
    for (const QString& name : rows) {
        const test::DegradedQrPicture picture = test::degradedQrPicture(name);
        const int runs = picture.image.width() > 2000 ? 3 : 9;
        const auto [baseOk, baseMs] = measure(
            picture, [](const QImage& i) { return readBarcodesSinglePass(i); }, runs);
        BarcodeReadStats stats;
        readBarcodes(picture.image, ReadEffort::Picture, &stats);
        const auto [ok, ms] = measure(
            picture, [](const QImage& i) { return readBarcodes(i); }, runs);
        if (!picture.payloads.isEmpty()) {
            baselineRead += baseOk;
            readerRead += ok;
        }
        std::printf("%-18s %-11s %10.1f   %-6s %10.1f %7d\n", qPrintable(name), label(picture, baseOk),
                    baseMs, label(picture, ok), ms, stats.passes);
        if (picture.image.width() > 2000) {
            // As a phone stores it (colour JPEG) and as a lossless grey PNG.
            picture.image.convertToFormat(QImage::Format_RGB32).save(dir.filePath(name + u".jpg"), "JPG", 90);
            picture.image.save(dir.filePath(name + u".png"));
        }
    }
    std::printf("read: single pass %d / %lld, reader %d / %lld\n", baselineRead,
                static_cast<long long>(names.size()), readerRead, static_cast<long long>(names.size()));
    std::fflush(stdout);
    for (const QString& file :
         QDir(dir.path()).entryList({QStringLiteral("*.png"), QStringLiteral("*.jpg")})) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {dir.filePath(file)});
        child.waitForFinished(-1);
    }
    return readerRead == names.size() ? 0 : 1;
}
