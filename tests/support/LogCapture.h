#pragma once

#include <QStringList>
#include <QtGlobal>

namespace quillo::test {

// Collects the process's log lines for as long as it lives; the previous handler comes back at its end,
// also when a failed assertion leaves the test early.
class LogCapture
{
public:
    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handle)) { s_lines.clear(); }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_lines.clear();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const { return s_lines; }
    QString joined() const { return s_lines.join(u'\n'); }
    QStringList linesStartingWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& line : s_lines) {
            if (line.startsWith(prefix)) out.append(line);
        }
        return out;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        s_lines.append(message);
    }
    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};

} // namespace quillo::test
