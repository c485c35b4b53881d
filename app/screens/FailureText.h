#pragma once

#include <QString>

#include <exception>

namespace quillo {

// The text a screen shows for a failure: our own failures by their message alone, anything else by its
// text with the first "Exception: " removed.
QString failureText(std::exception_ptr failure);

} // namespace quillo
