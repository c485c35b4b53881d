#pragma once

#include <QString>

#include <exception>

namespace quillo {

// Base of the failures this system raises on purpose. Each carries one message meant for the user.
class QuilloError : public std::exception
{
public:
    explicit QuilloError(QString message);
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// Input that does not have the expected form (a URI, a file, a service answer, a store document).
class FormatError : public QuilloError
{
public:
    using QuilloError::QuilloError;
};

// A JSON member of the wrong type where a record is read.
class TypeError : public QuilloError
{
public:
    using QuilloError::QuilloError;
};

// An operation that cannot run in the current state (no data directory, a held lock, ...).
class StateError : public QuilloError
{
public:
    using QuilloError::QuilloError;
};

// A sealed store read or written without its key: it needs an unlock first.
class VaultLockedError : public StateError
{
public:
    VaultLockedError();
    using StateError::StateError;
};

// A password that does not open the store's password slot.
class WrongPasswordError : public StateError
{
public:
    WrongPasswordError();
};

} // namespace quillo
