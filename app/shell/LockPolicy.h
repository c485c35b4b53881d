#pragma once

#include "app/common/Clock.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>

namespace quillo {

// When a protected vault locks itself: after a stretch without user input, and when the desktop session
// locks. Knows nothing of widgets or of the vault: the root reports input and session locks and arms the
// policy while a protected vault is open; the policy answers with `lockRequested`.
class LockPolicy : public QObject
{
    Q_OBJECT

public:
    enum class Reason { idle, session };
    Q_ENUM(Reason)

    struct Options
    {
        Clock clock = systemClock();
        // How often the idle time is looked at; a lock comes at most this late.
        std::chrono::milliseconds checkInterval{5000};
    };

    // The idle limits offered in the settings, in minutes (0: never), and the default.
    static constexpr int kIdleChoices[] = {0, 1, 5, 15, 60};
    static constexpr int kDefaultIdleMinutes = 5;
    // The stored text of a limit, read leniently: anything but one of the choices is the default.
    static int idleMinutesFromText(const std::optional<QString>& text);

    explicit LockPolicy(Options options, QObject* parent = nullptr);

    // Armed while a protected vault is open; disarmed, nothing asks for a lock.
    void setArmed(bool armed);
    bool isArmed() const { return m_armed; }
    // 0: never lock for idleness.
    void setIdleMinutes(int minutes);
    int idleMinutes() const { return m_idleMinutes; }

    // The user did something (a key, a click, the pointer moved over the window).
    void noteActivity();
    // The desktop session was locked (or its screen saver came on).
    void noteSessionLocked();
    // Looks at the idle time now (the timer calls this; tests call it after moving the clock).
    void check();

Q_SIGNALS:
    void lockRequested(quillo::LockPolicy::Reason reason);

private:
    void request(Reason reason);

    Options m_options;
    QTimer m_timer;
    bool m_armed = false;
    int m_idleMinutes = kDefaultIdleMinutes;
    qint64 m_lastActivity = 0;
};

} // namespace quillo
