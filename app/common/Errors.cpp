#include "app/common/Errors.h"

namespace quillo {

QuilloError::QuilloError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}

} // namespace quillo
