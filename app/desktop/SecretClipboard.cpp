/*
 * Puts a code on the clipboard, and on request the selection, and takes it back when a single-shot
 * timer finds the deadline reached. A bit mask records which modes still hold the code, and the
 * change signal drops a bit once foreign content appears. When the last bit goes, the timer stops,
 * the stored code is emptied and released() is emitted. The free functions work out the deadline
 * in microseconds, saturating instead of overflowing.
 */
#include "app/desktop/SecretClipboard.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <limits>

namespace quillo {

namespace {

// Modes other than Selection map to the clipboard's bit, so FindBuffer must be filtered out before
// the call.
int bitOf(QClipboard::Mode mode) { return mode == QClipboard::Selection ? 2 : 1; }

// Rounds toward negative infinity, where C++ division rounds toward zero: -1 / 30 gives -1, so
// times before the epoch land in the right step.
qint64 floorDivide(qint64 value, qint64 divisor)
{
    const qint64 quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

constexpr qint64 kLatest = std::numeric_limits<qint64>::max();
constexpr qint64 kEarliest = std::numeric_limits<qint64>::min();

qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kLatest : kEarliest;
    return sum;
}

} // namespace

qint64 codeExpiryMicros(qint64 nowMicros, qint64 periodSeconds)
{
    // In whole seconds first: a period of any size stays within range, and the end of a step beyond the
    // clock's range is the latest time there is.
    const qint64 period = std::max<qint64>(periodSeconds, 1);
    // With a period of 30, 65.5 s gives second 65, step 2 and an end at 90 s; at exactly 90 s step
    // 3 has begun and ends at 120 s.
    const qint64 step = floorDivide(floorDivide(nowMicros, 1'000'000), period);
    qint64 endSeconds = 0;
    qint64 endMicros = 0;
    if (__builtin_mul_overflow(step + 1, period, &endSeconds) ||
        __builtin_mul_overflow(endSeconds, qint64(1'000'000), &endMicros))
        return step + 1 > 0 ? kLatest : kEarliest;
    return endMicros;
}

qint64 clipboardClearAtMicros(qint64 nowMicros, qint64 expiresAtMicros, std::chrono::milliseconds minimumHold,
                              std::chrono::milliseconds maximumHold)
{
    using std::chrono::microseconds;
    const qint64 earliest =
        saturatingAdd(nowMicros, std::chrono::duration_cast<microseconds>(minimumHold).count());
    // Kept at or above earliest because std::clamp needs ordered bounds; if the holds conflict,
    // the minimum wins.
    const qint64 latest = std::max(
        earliest, saturatingAdd(nowMicros, std::chrono::duration_cast<microseconds>(maximumHold).count()));
    // With holds of 30 and 120 s, a code expiring in 10 s is cleared after 30, and one expiring in
    // 300 s after 120.
    return std::clamp(expiresAtMicros, earliest, latest);
}

SecretClipboard::SecretClipboard(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SecretClipboard::checkExpiry);
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        connect(clipboard, &QClipboard::changed, this, &SecretClipboard::onClipboardChanged);
    // Quitting must not leave a code behind for whoever pastes next.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &SecretClipboard::clearNow);
}

SecretClipboard::~SecretClipboard()
{
    if (QGuiApplication::instance()) clearNow();
}

void SecretClipboard::copy(const QString& code, qint64 expiresAtMicros)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    m_code = code;
    m_clearAt = clipboardClearAtMicros(m_options.clock(), expiresAtMicros, m_options.minimumHold,
                                       m_options.maximumHold);
    // Mark as held before setting: setting the data reports a change, which must see it as ours.
    m_held = 1;
    const bool selection = m_options.alsoSelection && clipboard->supportsSelection();
    if (selection) m_held |= 2;
    for (const QClipboard::Mode mode : {QClipboard::Clipboard, QClipboard::Selection}) {
        if (!(m_held & bitOf(mode))) continue;
        // The clipboard takes ownership of the data, so the two modes cannot share one object.
        auto* data = new QMimeData;
        data->setText(code);
        data->setData(secretHintType(), QByteArrayLiteral("secret"));
        clipboard->setMimeData(data, mode);
    }
    arm();
}

std::chrono::milliseconds SecretClipboard::pendingInterval() const
{
    return m_timer.isActive() ? m_timer.intervalAsDuration() : std::chrono::milliseconds(-1);
}

void SecretClipboard::arm()
{
    if (!m_held) {
        m_timer.stop();
        return;
    }
    // Negative once the deadline has passed; the clamp then gives 0 and the timer fires on a
    // coming event loop pass. 1500 µs left becomes 2 ms.
    const qint64 remainingMicros = m_clearAt - m_options.clock();
    // Round up, so the timer never fires just before the deadline and has to go round again.
    const qint64 millis =
        std::clamp<qint64>((remainingMicros + 999) / 1000, 0, std::numeric_limits<int>::max());
    m_timer.start(std::chrono::milliseconds(millis));
}

void SecretClipboard::checkExpiry()
{
    if (!m_held) return;
    // The timer and the clock run separately, so a clock set back or a capped interval brings us
    // here early; wait again for the rest.
    if (m_options.clock() < m_clearAt) {
        arm();
        return;
    }
    clearNow();
}

// Needs both the hint and the text to match: the same digits copied from elsewhere without the
// hint count as the user's.
bool SecretClipboard::stillOurs(QClipboard::Mode mode) const
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !(m_held & bitOf(mode))) return false;
    const QMimeData* data = clipboard->mimeData(mode);
    return data && data->hasFormat(secretHintType()) && data->text() == m_code;
}

void SecretClipboard::forget(QClipboard::Mode mode)
{
    if (!(m_held & bitOf(mode))) return;
    m_held &= ~bitOf(mode);
    if (m_held) return;
    m_timer.stop();
    m_code.fill(QChar(0));
    m_code.clear();
    Q_EMIT released();
}

void SecretClipboard::clearNow()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    for (const QClipboard::Mode mode : {QClipboard::Clipboard, QClipboard::Selection}) {
        if (!(m_held & bitOf(mode))) continue;
        const bool ours = clipboard && stillOurs(mode);
        if (ours) clipboard->clear(mode);
        // clear() may already have come back through onClipboardChanged and dropped the bit;
        // forget() then returns at once, so released() is not emitted twice.
        forget(mode);
    }
}

void SecretClipboard::onClipboardChanged(QClipboard::Mode mode)
{
    if (mode != QClipboard::Clipboard && mode != QClipboard::Selection) return;
    // Someone else's copy: it is theirs now, and must survive our clearing.
    if ((m_held & bitOf(mode)) && !stillOurs(mode)) forget(mode);
}

} // namespace quillo
