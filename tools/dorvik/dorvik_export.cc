// dorvik export and dorvik keys: the contacts as CSV or JSON lines, and a key's entries.
#include "tools/dorvik/dorvik_export.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contact_record.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/keys/keys.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/replacing_file.h"
#include "tools/cp437.h"
#include "tools/csv.h"
#include "tools/dorvik/dorvik_commands.h"

namespace dorvik::tool {
namespace {

namespace cf = contact_field;

enum class Kind { kText, kChars, kBytes, kDate, kNumber, kTail };

struct ExportField {
  const char* name;
  Kind kind;
  size_t offset;
  size_t size;  // capacity of a text, bytes of the others
};

constexpr ExportField Text(const char* name, TextField f) {
  return {name, Kind::kText, f.offset, f.capacity};
}
constexpr ExportField Raw(const char* name, Kind kind, ByteField f) {
  return {name, kind, f.offset, f.size};
}

// Every field of the contact record, in record order.
const ExportField kFields[] = {
    Raw("Reserved", Kind::kBytes, cf::kReserved),
    Text("Text1", cf::kText1),
    Text("KeyText1", cf::kKeyText1),
    Text("KeyText2", cf::kKeyText2),
    Text("KeyText3", cf::kKeyText3),
    Text("Text2", cf::kText2),
    Text("Text3", cf::kText3),
    Text("Text4", cf::kText4),
    Text("Text5", cf::kText5),
    Text("PostalCode", cf::kPostalCode),
    Text("Phone", cf::kPhone),
    Text("Text6", cf::kText6),
    Raw("Block1", Kind::kBytes, cf::kBlock1),
    Raw("Block2", Kind::kBytes, cf::kBlock2),
    Raw("Block3", Kind::kBytes, cf::kBlock3),
    Raw("Block4", Kind::kBytes, cf::kBlock4),
    Raw("Date1", Kind::kDate, cf::kDate1),
    Raw("Date2", Kind::kDate, cf::kDate2),
    Raw("Ssn", Kind::kNumber, cf::kSsn),
    Raw("Spare1", Kind::kBytes, cf::kSpare1),
    Raw("Flags", Kind::kChars, cf::kFlags),
    Raw("Pair", Kind::kChars, cf::kPair),
    Raw("Spare2", Kind::kBytes, cf::kSpare2),
    Raw("TailLength", Kind::kNumber, cf::kTailLength),
    {"Tail", Kind::kTail, cf::kTail, 0},
};

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The field's value as text; numbers tells whether JSON writes it unquoted.
std::string Value(const ExportField& field, const std::vector<uint8_t>& record, bool* number) {
  // Short or damaged records read as if padded with zeros.
  std::vector<uint8_t> fixed(record);
  if (fixed.size() < kContactFixedSize) fixed.resize(kContactFixedSize, 0);
  const uint8_t* at = fixed.data() + field.offset;
  *number = false;
  switch (field.kind) {
    case Kind::kText: {
      size_t length = std::min<size_t>(at[0], field.size);
      return Cp437ToUtf8(std::string_view(reinterpret_cast<const char*>(at + 1), length));
    }
    case Kind::kChars:
      return Cp437ToUtf8(std::string_view(reinterpret_cast<const char*>(at), field.size));
    case Kind::kBytes:
      return Hex(at, field.size);
    case Kind::kDate:
      return IsoDate(static_cast<uint16_t>(at[0] | at[1] << 8));
    case Kind::kNumber:
      *number = true;
      if (field.size == 2) return std::to_string(at[0] | at[1] << 8);
      return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(at[0]) |
                                                 uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 |
                                                 uint32_t{at[3]} << 24));
    case Kind::kTail:
      return record.size() > kContactFixedSize
                 ? Hex(record.data() + kContactFixedSize, record.size() - kContactFixedSize)
                 : std::string();
  }
  return {};
}

std::string CsvLine(const std::vector<uint8_t>& record) {
  std::string line;
  bool number = false;
  for (const ExportField& field : kFields) {
    if (&field != &kFields[0]) line += ',';
    line += CsvValue(Value(field, record, &number));
  }
  return line;
}

std::string JsonLine(const std::vector<uint8_t>& record) {
  std::string line = "{";
  bool number = false;
  for (const ExportField& field : kFields) {
    if (&field != &kFields[0]) line += ',';
    std::string value = Value(field, record, &number);
    line += JsonString(field.name) + ":" + (number ? value : JsonString(value));
  }
  return line + "}";
}

// Where the export's lines go: standard output, or the file named with -o, which is
// replaced only once every line was written, forced and closed.
class ExportOutput {
 public:
  // False after a message when the file cannot be written.
  bool Open(const std::optional<std::string>& name) {
    if (!name) return true;
    to_file_ = true;
    if (file_.Open(*name)) return true;
    Error(file_.error() + "; nothing was exported");
    return false;
  }
  bool Line(const std::string& text) {
    if (!to_file_) {
      Out(text);
      return true;
    }
    return file_.Write(text + "\n") || Failed();
  }
  bool Finish() { return !to_file_ || file_.Commit() || Failed(); }

 private:
  // A file that is a pipe whose reader went away (-o /dev/stdout | head) ends the program
  // quietly, as standard output does; any other failure is reported.
  bool Failed() {
    if (file_.reader_gone()) platform::HaltBySignal(SIGPIPE);
    Error(file_.error() + "; the export was not written");
    return false;
  }

  bool to_file_ = false;
  platform::ReplacingFile file_;
};

// Whether name is one of the database's own files, which an export must never replace.
bool IsFileOfDatabase(const std::string& name, const std::string& database) {
  const StoreFileNames names = StoreNames(database);
  for (const std::string& file : {names.data, names.index, names.dialog, names.saved, names.log}) {
    if (platform::Os().SameFile(name, file)) return true;
  }
  return false;
}

// The references of a key walk in key order; false after a message.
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

}  // namespace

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
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m),
                static_cast<int>(d));
  return text;
}

std::vector<std::string> ExportFieldNames() {
  std::vector<std::string> names;
  for (const ExportField& field : kFields) names.emplace_back(field.name);
  return names;
}

int RunExport(const CommandLine& line) {
  std::string format = line.values.count("--format") ? line.values.at("--format") : "csv";
  if (format != "csv" && format != "json") {
    Error("unknown format '" + format + "' (csv or json)");
    return kDorvikTrouble;
  }
  int key_number = 1;
  if (line.values.count("--key")) {
    auto n = NumberOf(line.values.at("--key"));
    if (!n || *n < 0) {
      Error("--key wants a key number (0 for the order of the data file)");
      return kDorvikTrouble;
    }
    key_number = *n;
  }
  std::optional<std::string> output_name;
  if (line.values.count("--output")) {
    output_name = line.values.at("--output");
    if (IsFileOfDatabase(*output_name, line.database)) {
      Error(*output_name + " is a file of the database " + line.database +
            "; the export is never written over it");
      return kDorvikTrouble;
    }
  }
  InspectedStore inspected;
  if (!inspected.Open(line.database, line.flags.count("--force") != 0)) return kDorvikTrouble;
  RecordStore& store = inspected.store();
  if (key_number > store.key_count) {
    Error("the database has " + std::to_string(store.key_count) + " keys; no key " +
          std::to_string(key_number));
    return kDorvikTrouble;
  }
  ExportOutput output;
  if (!output.Open(output_name)) return kDorvikTrouble;
  std::vector<DataReference> references;
  if (key_number == 0) {
    if (!HeadSections(store, &references)) {
      Error("the data file cannot be read: " + EngineErrorText());
      return kDorvikTrouble;
    }
  } else if (!WalkKey(store, key_number, &references, nullptr)) {
    return kDorvikTrouble;
  }
  if (format == "csv") {
    std::string header;
    for (const ExportField& field : kFields) {
      if (&field != &kFields[0]) header += ',';
      header += field.name;
    }
    if (!output.Line(header)) return kDorvikTrouble;
  }
  std::vector<uint8_t> record;
  const std::string of_all = " of " + std::to_string(references.size()) + " contacts";
  for (size_t i = 0; i < references.size(); ++i) {
    if (i % kProgressEvery == 0) ShowProgress("export: " + std::to_string(i) + of_all);
    const DataReference reference = references[i];
    if (!ReadRecord(store, reference, &record)) {
      EndProgress();
      Error("record " + std::to_string(reference) + " cannot be read: " + EngineErrorText());
      return kDorvikTrouble;
    }
    if (!output.Line(format == "csv" ? CsvLine(record) : JsonLine(record))) {
      EndProgress();
      return kDorvikTrouble;
    }
  }
  EndProgress();
  return output.Finish() ? kDorvikDone : kDorvikTrouble;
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
  std::vector<DataReference> references;
  std::vector<std::string> texts;
  bool complete = WalkKey(store, key_number, &references, &texts);
  for (size_t i = 0; i < references.size(); ++i) {
    Out(Escaped(texts[i]) + "\t" + std::to_string(references[i]));
  }
  return complete ? kDorvikDone : kDorvikTrouble;
}

}  // namespace dorvik::tool
