// What the fuzz targets of the engine share: the engine started once, with a small page
// pool (every close walks it) and the section buffer.
#pragma once

#include <cstdint>

#include "engine/base/status.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/shared/startup.h"
#include "platform/heap.h"

namespace dorvik::fuzz {

inline void StartEngine() {
  EngineStartup();
  CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 64 * 2456));
  AllocSectionBuffer(4096);
}

}  // namespace dorvik::fuzz
