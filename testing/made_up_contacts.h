// Made-up contacts for benchmarks and tests: a CSV of contacts that `nubrix make` turns
// into a NUBRIX source. The same seed gives the same bytes, so a source generated twice
// converts into the same files.
#pragma once

#include <cstdint>
#include <string>

namespace dorvik::testing {

// The seed the benchmarks and the file-identity test use for n contacts.
inline uint64_t MadeUpSeed(int n) {
  return 0x5eed0000u + static_cast<uint64_t>(n);
}

// Writes n contacts (titles, names, first names, companies, streets, cities, postal
// codes, phone texts, flags; names in random order) with the header nubrix reads. False
// when the file cannot be written.
bool WriteMadeUpContactsCsv(const std::string& path, int n, uint64_t seed);

}  // namespace dorvik::testing
