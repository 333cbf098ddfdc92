// The page pool's size as the user sets it: DORVIK_POOL_MB, in MiB. Unset, the pool is
// sized from the build's memory figure (64 MiB, which gives 3504 page buffers, about
// 8.6 MiB). A user with a large database trades memory for speed by setting it: the
// five trees of a million contacts hold some 80 000 pages, and every page the pool does
// not hold is a read from the index file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dorvik {

inline constexpr const char* kPoolSetting = "DORVIK_POOL_MB";
inline constexpr int kPoolSettingMaxMb = 76;  // 32 760 buffers: the most the pool counts

// The memory figure that gives a pool of mb MiB under the contact layer's sizing rule
// (8 buffers of 2456 bytes for every started 153 600 bytes of free heap).
int64_t MemoryFigureForPool(int mb);

// The setting's value when it is a whole number of MiB from 1 to kPoolSettingMaxMb;
// nullopt when unset or empty. A value that is no such number gives nullopt and *problem says why.
std::optional<int> PoolSettingMb(const std::optional<std::string>& text, std::string* problem);

// Reads the setting from the environment and, when it is valid, sets the heap figure
// from which the contact layer sizes the pool; an invalid one is reported on standard
// error (the pool keeps its default size). Called before the pool is created.
void ApplyPoolSetting();

}  // namespace dorvik
