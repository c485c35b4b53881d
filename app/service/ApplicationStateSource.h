#pragma once

#include <QObject>

namespace quillo {

// Tells whether the application is in front of the user. The app forwards
// QGuiApplication::applicationStateChanged here (active → report(true), anything else → report(false));
// tests call report() themselves. Keeps the sync engine free of GUI classes.
class ApplicationStateSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Called on every change of the application's state.
    void report(bool resumed);

Q_SIGNALS:
    void stateChanged(bool resumed);
};

} // namespace quillo
