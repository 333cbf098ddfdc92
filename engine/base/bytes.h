// Little-endian reads and writes of the numbers in the engine's files: the platform
// layer's helpers under the engine's names.
#pragma once

#include "platform/bytes.h"

namespace dorvik {

using platform::GetInt16;
using platform::GetInt32;
using platform::PutInt16;
using platform::PutInt32;

}  // namespace dorvik
