#pragma once

#include "app/common/Clock.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace quillo::fuzz {

// The fuzzer's bytes as text. Invalid UTF-8 is replaced rather than refused, so that every input reaches the
// parser (the app refuses such files before parsing; the parser must cope anyway).
inline QString textOf(const uint8_t* data, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
}

// A fixed clock keeps runs reproducible.
inline Clock fixedClock()
{
    return [] { return qint64(1'700'000'000'000'000); };
}

} // namespace quillo::fuzz
