#pragma once

#include <QString>

#include <exception>

namespace quillo {

// The text a screen shows for any failure: our own failures as their message alone, any other failure
// as its text with the first "Exception: " removed.
QString displayTextOf(std::exception_ptr failure);
QString displayTextOf(const std::exception& failure);

} // namespace quillo
