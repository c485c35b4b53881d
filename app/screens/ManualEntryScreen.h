#pragma once

#include "app/shell/PageFrame.h"

#include <QCoroTask>

class QPushButton;
class QToolButton;

namespace quillo {

class BusyIndicator;
class InputRow;
class NoticeBanner;
class VaultRepository;

// The page on which the user types one account in (issuer, name, Base32 secret; hidden until revealed). It
// closes with the result true once the account is stored; every account made here uses SHA-1, 6 digits and 30
// seconds.
class ManualEntryScreen : public PageFrame
{
    Q_OBJECT

public:
    explicit ManualEntryScreen(VaultRepository& repository, QWidget* parent = nullptr);

    InputRow* issuerField() const { return m_issuer; }
    InputRow* nameField() const { return m_name; }
    InputRow* secretField() const { return m_secret; }
    QPushButton* submitButton() const { return m_submit; }
    QToolButton* revealSecretButton() const { return m_revealSecret; }
    NoticeBanner* errorBanner() const { return m_error; }
    bool isSaving() const { return m_saving; }
    std::optional<QString> errorMessage() const;

    // What the "添加账户" button does; ignored while an account is being stored.
    QCoro::Task<> submit();

private:
    void setSaving(bool saving);
    void setErrorMessage(const std::optional<QString>& message);

    VaultRepository& m_repository;
    InputRow* m_issuer;
    InputRow* m_name;
    InputRow* m_secret;
    QToolButton* m_revealSecret;
    NoticeBanner* m_error;
    QPushButton* m_submit;
    BusyIndicator* m_submitBusy;
    bool m_saving = false;
};

} // namespace quillo
