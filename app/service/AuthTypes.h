#pragma once

#include <QString>

#include <optional>

namespace quillo {

// A signed-in session as the service hands it out. Both members are never empty.
struct AuthSession
{
    QString accessToken;
    QString email;
};

// The state of an e-mail verification as the service describes it.
struct EmailVerification
{
    QString email;
    QString message;
    qint64 expiresInSeconds = 0;
    std::optional<AuthSession> session; // only when registration signed the user in at once
    qint64 resendAfterSeconds = 0;
    bool codeSent = false;
};

// The answer to a forgotten-password request; test deployments of the service include the code.
struct PasswordResetTicket
{
    QString message;
    std::optional<QString> resetCode;
};

} // namespace quillo
