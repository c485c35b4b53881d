#pragma once

#include "app/vault/Account.h"

#include <QString>

namespace quillo {

// Text of the countdown ring for assistive technology: "刷新倒计时，12秒".
QString countdownAccessibleText(qint64 secondsRemaining);

// The tile's label for assistive technology: issuer, name and what activating it does.
QString tileAccessibleText(const Account& account, bool copyable, bool copied);

} // namespace quillo
