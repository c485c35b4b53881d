#pragma once

#include "app/common/Clock.h"

#include <QClipboard>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

namespace quillo {

// Puts one-time codes on the system clipboard the way a password manager should: marked with the
// "x-kde-passwordManagerHint: secret" type, which clipboard histories honour by not recording it, and
// cleared again once the code has expired (never sooner than `minimumHold`, never later than `maximumHold`),
// when the program quits, or when this object goes away. Clearing touches the clipboard only while it still
// holds our code: whatever the user copied since is left alone. The primary selection is handled the same way
// when asked for.
class SecretClipboard : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        Clock clock = systemClock();
        std::chrono::milliseconds minimumHold{30'000};
        bool alsoSelection = false;
        // However long the code's time step, a copy stays no longer than this.
        std::chrono::milliseconds maximumHold{120'000};
    };

    explicit SecretClipboard(Options options, QObject* parent = nullptr);
    explicit SecretClipboard(QObject* parent = nullptr) : SecretClipboard(Options{}, parent) {}
    ~SecretClipboard() override;

    // Copies `code`, valid until `expiresAtMicros` (clock time). A new copy replaces the previous one.
    void copy(const QString& code, qint64 expiresAtMicros);

    // Whether the clipboard (or selection) still holds what we put there.
    bool holding() const { return m_held != 0; }
    // The clock time at which the code is cleared; 0 while nothing is held.
    qint64 clearAtMicros() const { return m_held ? m_clearAt : 0; }
    // The clearing timer's current interval; for tests, which move the clock instead of waiting.
    std::chrono::milliseconds pendingInterval() const;

    // Clears the code once its time has come (the timer calls this; tests call it after moving the clock).
    void checkExpiry();
    // Clears the code now, wherever it is still ours.
    void clearNow();

    // The media type and value that keep a copy out of clipboard histories.
    static QString secretHintType() { return QStringLiteral("x-kde-passwordManagerHint"); }

Q_SIGNALS:
    // Nothing of ours is left on the clipboard: it was cleared, or the user copied something else.
    void released();

private:
    bool stillOurs(QClipboard::Mode mode) const;
    void forget(QClipboard::Mode mode);
    void onClipboardChanged(QClipboard::Mode mode);
    void arm();

    Options m_options;
    QString m_code;
    qint64 m_clearAt = 0;
    int m_held = 0; // bit 0: clipboard, bit 1: selection
    QTimer m_timer;
};

// When a code of `periodSeconds` shown at `nowMicros` stops being valid: the end of its time step (the
// largest clock time when that lies beyond it).
qint64 codeExpiryMicros(qint64 nowMicros, qint64 periodSeconds);

// When a copy made at `nowMicros` of a code valid until `expiresAtMicros` is cleared: at its expiry, but
// no sooner than `minimumHold` and no later than `maximumHold` from now.
qint64 clipboardClearAtMicros(qint64 nowMicros, qint64 expiresAtMicros,
                              std::chrono::milliseconds minimumHold = std::chrono::milliseconds(30'000),
                              std::chrono::milliseconds maximumHold = std::chrono::milliseconds(120'000));

} // namespace quillo
