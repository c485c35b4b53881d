#pragma once

#include <QString>

namespace quillo::test {

// QString from a UTF-16 literal, for tables of test texts (QT_NO_CAST_FROM_ASCII is on).
inline QString str(const char16_t* text) { return QString::fromUtf16(text); }

} // namespace quillo::test
