#include "app/shell/LockPolicy.h"

#include <algorithm>

namespace quillo {

int LockPolicy::idleMinutesFromText(const std::optional<QString>& text)
{
    if (!text) return kDefaultIdleMinutes;
    bool ok = false;
    const int minutes = text->toInt(&ok);
    if (ok && std::ranges::find(kIdleChoices, minutes) != std::end(kIdleChoices)) return minutes;
    return kDefaultIdleMinutes;
}

LockPolicy::LockPolicy(Options options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
    m_timer.setInterval(m_options.checkInterval);
    connect(&m_timer, &QTimer::timeout, this, &LockPolicy::check);
}

void LockPolicy::setArmed(bool armed)
{
    m_armed = armed;
    m_lastActivity = m_options.clock();
    if (armed && m_idleMinutes > 0) {
        m_timer.start();
    } else {
        m_timer.stop();
    }
}

void LockPolicy::setIdleMinutes(int minutes)
{
    m_idleMinutes = std::max(0, minutes);
    setArmed(m_armed);
}

void LockPolicy::noteActivity()
{
    if (m_armed) m_lastActivity = m_options.clock();
}

void LockPolicy::noteSessionLocked() { request(Reason::session); }

void LockPolicy::check()
{
    if (!m_armed || m_idleMinutes <= 0) return;
    const qint64 limit = qint64(m_idleMinutes) * 60 * 1'000'000;
    // A clock that went backwards (the system time was set) counts as activity, not as a lock.
    const qint64 idle = m_options.clock() - m_lastActivity;
    if (idle < 0) m_lastActivity = m_options.clock();
    if (idle >= limit) request(Reason::idle);
}

void LockPolicy::request(Reason reason)
{
    if (!m_armed) return;
    // One request per open vault: the root re-arms the policy after the next unlock.
    m_armed = false;
    m_timer.stop();
    Q_EMIT lockRequested(reason);
}

} // namespace quillo
