#include "app/screens/TileText.h"

namespace quillo {

QString countdownAccessibleText(qint64 secondsRemaining)
{
    return u"刷新倒计时，" + QString::number(secondsRemaining) + u"秒";
}

QString tileAccessibleText(const Account& account, bool copyable, bool copied)
{
    // A tile without a code has nothing to copy; say so instead of offering the copy action.
    const QString action = !copyable ? QStringLiteral("无法生成验证码")
                           : copied  ? QStringLiteral("已复制")
                                     : QStringLiteral("复制");
    return account.issuer + u", " + account.name + u", " + action;
}

} // namespace quillo
