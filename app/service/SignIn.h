#pragma once

#include "app/service/ApiClient.h"
#include "app/service/DeviceReporter.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quillo {

class VaultRepository;

// What start-up shows about the sign-in after restoring it.
struct RestoredSignIn
{
    bool signedIn = false;
    std::optional<QString> userEmail;
};

// After a login, an e-mail verification or a registration that signed in at once: stores the session
// (the user's vault becomes active), starts the device report with the new token in the background and
// gives the e-mail for the screen to hand to AppRoot::handleSignedIn. Raises when the session cannot be
// stored; nothing was sent to the device report then.
QCoro::Task<QString> completeSignIn(VaultRepository& repository, DeviceReporter reporter,
                                    AuthSession session);

// Start-up: with a stored token, asks the service for the user's e-mail (and starts the device report
// with that token once it is confirmed); when the service cannot answer, falls back to the stored e-mail.
// Without a token, starts the device report without one. Never raises on service failures; raises only
// when the store cannot be read.
QCoro::Task<RestoredSignIn> restoreSignIn(VaultRepository& repository, ApiClient client,
                                          DeviceReporter reporter);

// Change password with the stored token; QuilloError "当前未登录。" without sending anything when no
// token is stored.
QCoro::Task<> changePasswordWithStoredToken(VaultRepository& repository, ApiClient client,
                                            QString oldPassword, QString newPassword);

} // namespace quillo
