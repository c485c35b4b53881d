/*
 * Turns a caught exception into text by throwing it again and choosing by its type, from the most
 * specific handler to the catch-all.
 */
#include "app/screens/FailureText.h"

#include "app/common/Errors.h"

namespace quillo {

QString failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const QuilloError& error) {
        return error.message();
    } catch (const std::exception& error) {
        QString text = QString::fromUtf8(error.what());
        const qsizetype at = text.indexOf(u"Exception: ");
        // 11 is the length of "Exception: ", so "Exception: disk full" becomes "disk full".
        if (at >= 0) text.remove(at, 11);
        return text;
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

} // namespace quillo
