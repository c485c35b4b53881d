#pragma once

#include "app/shell/ModalOverlay.h"

#include <QCoroTask>

#include <optional>

class QPushButton;

namespace quillo {

// The ways to add an account, in the order the chooser offers them (the order fixes their index).
enum class DesktopAddCodeChoice {
    qrImage = 0,
    file = 1,
    manualEntry = 2,
};

// The small modal chooser behind the add button: read a QR image, import a file, or type an account in.
class AddCodeChooser : public ModalOverlay
{
    Q_OBJECT

public:
    explicit AddCodeChooser(QWidget* anchor);

    QPushButton* optionButton(DesktopAddCodeChoice choice) const;
    QPushButton* cancelButton() const { return m_cancel; }

    // Shows the chooser and completes with the chosen way, or nothing when it was dismissed.
    static QCoro::Task<std::optional<DesktopAddCodeChoice>> choose(QWidget* anchor);

private:
    QList<QPushButton*> m_options;
    QPushButton* m_cancel;
};

} // namespace quillo
