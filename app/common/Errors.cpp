/*
 * Fills in the errors' messages; m_message is declared, and so initialized, before m_utf8, which
 * is encoded from it.
 */
#include "app/common/Errors.h"

namespace quillo {

QuilloError::QuilloError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}

VaultLockedError::VaultLockedError() : StateError(QStringLiteral("保险库已锁定，请先解锁。")) {}

WrongPasswordError::WrongPasswordError() : StateError(QStringLiteral("密码不正确")) {}

} // namespace quillo
