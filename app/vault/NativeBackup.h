#pragma once

#include "app/vault/Account.h"

#include <QByteArray>
#include <QList>

namespace quillo {

// The native backup file, which the import reads back: {"format": "tessaro.accounts", "version": 1,
// "exportedAt": <local time>, "accounts": [...]}, UTF-8, indented by two spaces, members in a fixed order.
// It lives with the vault because the vault keeps such a copy itself before a sync takes accounts away.
QByteArray nativeBackupContent(const QList<Account>& accounts, qint64 exportedAtMicros);

} // namespace quillo
