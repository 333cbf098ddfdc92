// dorvik export and dorvik keys: the contacts in one of the output formats, and a key's
// entries.
#include "tools/dorvik/dorvik_export.h"

#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/keys/keys.h"
#include "tools/dorvik/dorvik_commands.h"
#include "tools/dorvik/dorvik_output.h"
#include "tools/dorvik/dorvik_table.h"

namespace dorvik::tool {

bool WalkKey(RecordStore& store, int key_number, std::vector<DataReference>* references,
             std::vector<std::string>* texts) {
  RewindKey(store, key_number);
  if (!StoreOk) {
    Error("key " + std::to_string(key_number) + " cannot be walked: " + EngineErrorText());
    return false;
  }
  // A sound tree holds at most 62 entries per page; more means the walk goes round.
  int64_t bound = int64_t{store.keys[static_cast<size_t>(key_number)].allocated} * 62 + 1;
  while (true) {
    DataReference reference = 0;
    std::string key;
    NextKey(store, key_number, reference, key);
    if (!StoreOk) {
      if (StoreError == kErrNoFurtherKey) return true;
      Error("key " + std::to_string(key_number) + " cannot be walked: " + EngineErrorText());
      return false;
    }
    references->push_back(reference);
    if (texts != nullptr) texts->push_back(key);
    if (static_cast<int64_t>(references->size()) > bound) {
      Error("key " + std::to_string(key_number) + " does not end: its tree is damaged");
      return false;
    }
  }
}

std::string IsoDate(uint16_t day_number) {
  // Days from 1 January 1900 to a civil date (proleptic Gregorian; 1900 is no leap year).
  int64_t z = int64_t{day_number} - 25567 + 719468;  // days from 1 March 0000
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  // Written digit by digit: an export writes two dates for every contact.
  char text[10] = {static_cast<char>('0' + y / 1000),
                   static_cast<char>('0' + y / 100 % 10),
                   static_cast<char>('0' + y / 10 % 10),
                   static_cast<char>('0' + y % 10),
                   '-',
                   static_cast<char>('0' + m / 10),
                   static_cast<char>('0' + m % 10),
                   '-',
                   static_cast<char>('0' + d / 10),
                   static_cast<char>('0' + d % 10)};
  return std::string(text, sizeof text);
}

std::vector<std::string> ExportFieldNames() {
  std::vector<std::string> names;
  for (const TableField& field : TableFields()) names.emplace_back(field.name);
  return names;
}

int RunExport(const CommandLine& line) {
  OutputOptions options;
  if (!ReadOutputOptions(line, &options)) return kDorvikTrouble;
  int key_number = 1;
  if (line.values.count("--key")) {
    auto n = NumberOf(line.values.at("--key"));
    if (!n || *n < 0) {
      Error("--key wants a key number (0 for the order of the data file)");
      return kDorvikTrouble;
    }
    key_number = *n;
  }
  InspectedStore inspected;
  if (!inspected.Open(line.database, line.flags.count("--force") != 0)) return kDorvikTrouble;
  RecordStore& store = inspected.store();
  if (key_number > store.key_count) {
    Error("the database has " + std::to_string(store.key_count) + " keys; no key " +
          std::to_string(key_number));
    return kDorvikTrouble;
  }
  std::vector<DataReference> references;
  if (key_number == 0) {
    if (!HeadSections(store, &references)) {
      Error("the data file cannot be read: " + EngineErrorText());
      return kDorvikTrouble;
    }
  } else if (!WalkKey(store, key_number, &references, nullptr)) {
    return kDorvikTrouble;
  }
  return WriteContacts(store, references, options, nullptr, "export");
}

int RunKeys(const CommandLine& line) {
  if (line.operands.size() != 1 || !NumberOf(line.operands[0]) || *NumberOf(line.operands[0]) < 1) {
    Error("keys wants one key number: dorvik keys DATABASE N");
    return kDorvikTrouble;
  }
  int key_number = *NumberOf(line.operands[0]);
  InspectedStore inspected;
  if (!inspected.Open(line.database, line.flags.count("--force") != 0)) return kDorvikTrouble;
  RecordStore& store = inspected.store();
  if (key_number > store.key_count) {
    Error("the database has " + std::to_string(store.key_count) + " keys; no key " +
          std::to_string(key_number));
    return kDorvikTrouble;
  }
  // Each entry is written as it is met, so that a key of any size goes through in the
  // memory of one entry.
  RewindKey(store, key_number);
  if (!StoreOk) {
    Error("key " + std::to_string(key_number) + " cannot be walked: " + EngineErrorText());
    return kDorvikTrouble;
  }
  // A sound tree holds at most 62 entries per page; more means the walk goes round.
  const int64_t bound = int64_t{store.keys[static_cast<size_t>(key_number)].allocated} * 62 + 1;
  DataReference reference = 0;
  std::string key;
  for (int64_t walked = 1;; ++walked) {
    NextKey(store, key_number, reference, key);
    if (!StoreOk) {
      if (StoreError == kErrNoFurtherKey) return kDorvikDone;
      Error("key " + std::to_string(key_number) + " cannot be walked: " + EngineErrorText());
      return kDorvikTrouble;
    }
    Out(Escaped(key) + "\t" + std::to_string(reference));
    if (walked > bound) {
      Error("key " + std::to_string(key_number) + " does not end: its tree is damaged");
      return kDorvikTrouble;
    }
  }
}

}  // namespace dorvik::tool
