/*
 * Shows a two-button alert and turns the index of the chosen button into a yes or no.
 */
#include "app/screens/UpdateOfferDialog.h"

#include "app/shell/MessageDialog.h"

namespace quillo {

QCoro::Task<bool> showUpdateOfferDialog(QWidget* anchor, QString title, QString message)
{
    QList<DialogButton> buttons;
    buttons.append(DialogButton{QStringLiteral("稍后"), DialogButton::Role::Cancel});
    buttons.append(DialogButton{QStringLiteral("打开下载地址"), DialogButton::Role::Default});
    const int chosen =
        co_await showAlertDialog(anchor, std::move(title), std::move(message), std::move(buttons));
    // Index 1 is the second button appended above; swapping them would invert the answer.
    co_return chosen == 1;
}

} // namespace quillo
