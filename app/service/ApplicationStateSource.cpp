/*
 * Passes each reported state straight on as a signal, repeats included.
 */
#include "app/service/ApplicationStateSource.h"

namespace quillo {

void ApplicationStateSource::report(bool resumed) { Q_EMIT stateChanged(resumed); }

} // namespace quillo
