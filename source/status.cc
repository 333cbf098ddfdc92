/*
 * Defines the status variables: starting successful, error zero, no fatal hook.
 */
#include "source/status.h"

namespace dorvik {

bool SourceOk = true;
int16_t SourceError = 0;
SourceFatalProcedure SourceFatalHook = nullptr;

}  // namespace dorvik
