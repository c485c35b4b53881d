/*
 * Turns a failure into text for the screen; the exception_ptr overload rethrows to reach the
 * exception and passes it to the other.
 */
#include "app/common/DisplayText.h"

#include "app/common/Errors.h"

namespace quillo {

QString displayTextOf(const std::exception& failure)
{
    if (const auto* own = dynamic_cast<const QuilloError*>(&failure)) return own->message();
    QString text = QString::fromUtf8(failure.what());
    const qsizetype at = text.indexOf(QLatin1String("Exception: "));
    // The removed text is 11 characters long: "Exception: no file" becomes "no file".
    if (at >= 0) text.remove(at, 11);
    return text;
}

QString displayTextOf(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return displayTextOf(e);
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

} // namespace quillo
