// dorvik find: the contacts whose key N starts with a text, found through the key's
// B-tree (one descent, then a walk along the matching entries), and the contacts whose
// field has a value, found by reading them all.
#include "tools/dorvik/dorvik_find.h"

#include <charconv>
#include <string>
#include <vector>

#include "contacts/contact_keys.h"
#include "contacts/key_constants.h"
#include "engine/base/status.h"
#include "engine/keys/keys.h"
#include "tools/cp437.h"
#include "tools/dorvik/dorvik_commands.h"
#include "tools/dorvik/dorvik_export.h"
#include "tools/dorvik/dorvik_output.h"
#include "tools/dorvik/dorvik_table.h"

namespace dorvik::tool {
namespace {

// The code page 437 bytes of UTF-8 text in which \xHH stands for the byte HH.
std::optional<std::string> Cp437WithEscapes(const std::string& text, std::string* problem) {
  // Plain characters collect in run and are converted together at each escape and at the end. This
  // keeps multi-byte UTF-8 sequences whole for Utf8ToCp437, while escaped bytes go in unconverted.
  // For "A\x5Cb", "A" is converted, then byte 0x5C is appended, then "b" is converted.
  std::string bytes;
  std::string run;
  auto flush = [&]() {
    std::string converted;
    if (!Utf8ToCp437(run, &converted, problem)) return false;
    bytes += converted;
    run.clear();
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      run += text[i];
      continue;
    }
    // Near the end of the text, substr may give fewer than four characters. Anything that
    // Unescaped does not turn into exactly one byte is refused.
    auto byte = Unescaped(text.substr(i, 4));
    if (!byte || byte->size() != 1) {
      *problem = "a backslash starts \\xHH, a byte in hexadecimal (\\x5C for a backslash)";
      return std::nullopt;
    }
    if (!flush()) return std::nullopt;
    bytes += *byte;
    // This skips "xHH"; together with the loop's ++i, the index moves past all four characters of
    // the escape.
    i += 3;
  }
  if (!flush()) return std::nullopt;
  return bytes;
}

// The contacts of the key whose text starts with prefix, in key order.
bool KeyPrefix(RecordStore& store, int key_number, const std::string& prefix,
               std::vector<DataReference>* references) {
  // (prefix, 0) comes before every entry whose text starts with prefix: data references
  // are section numbers from 1 up.
  DataReference start = 0;
  FindKeyPosition(store, key_number, start, prefix);
  // A search that leaves StoreOk false but StoreError at 0 is not a failure here; only a nonzero
  // error stops it.
  if (!StoreOk && StoreError != 0) {
    Error("key " + std::to_string(key_number) + " cannot be searched: " + EngineErrorText());
    return false;
  }
  // This is the same bound as WalkKey: for 10 allocated pages, more than 621 matches means the
  // walk goes round.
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
    // Entries come in key order, so the first one without the prefix ends the matches. An empty
    // prefix matches every entry.
    if (key.compare(0, prefix.size(), prefix) != 0) return true;
    references->push_back(reference);
    if (static_cast<int64_t>(references->size()) > bound) {
      Error("key " + std::to_string(key_number) + " does not end: its tree is damaged");
      return false;
    }
  }
}

}  // namespace

// Keys 4 and 5 try a date first and key 6 a whole number first. If that fails, key stays empty and
// the text is read as escaped text instead. For example, "12x" under key 6 is searched as three
// bytes.
std::optional<std::string> SearchKeyOf(int key_number, const std::string& text,
                                       std::string* problem) {
  std::string key;
  if ((key_number == 4 || key_number == 5) && DayNumberOf(text)) {
    key = EncodeWordKey(*DayNumberOf(text));
  } else if (key_number == 6 && !text.empty()) {
    int32_t value = 0;
    const char* end = text.data() + text.size();
    // The number must fill the whole text (ptr == end). "12 " or an out-of-range value falls back
    // to the text path.
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc() && ptr == end) key = EncodeLongKey(value);
  }
  if (key.empty()) {
    auto bytes = Cp437WithEscapes(text, problem);
    if (!bytes) return std::nullopt;
    key = *bytes;
    if (key_number == 1 || key_number == 2) {
      for (char& c : key) c = static_cast<char>(UpCaseCp437(static_cast<uint8_t>(c)));
    }
  }
  size_t length = KeyLength(key_number);
  // Cutting the text to KeyLength lets a longer text still match keys stored at that length.
  if (key.size() > length) key.resize(length);
  return key;
}

int RunFind(const CommandLine& line) {
  OutputOptions options;
  if (!ReadOutputOptions(line, &options)) return kDorvikTrouble;
  const bool by_key = line.values.count("--key") != 0;
  const bool by_field = line.values.count("--where") != 0;
  if (!by_key && !by_field) {
    Error("find wants --key N TEXT, --where Field=Value, or both");
    return kDorvikTrouble;
  }
  // With --key there must be exactly one operand; without it, there must be none.
  if (line.operands.size() != (by_key ? 1U : 0U)) {
    Error(by_key ? "--key N wants the text to find: dorvik find DATABASE --key N TEXT"
                 : "a text to find belongs to --key N");
    return kDorvikTrouble;
  }
  int key_number = 1;
  std::string prefix;
  if (by_key) {
    auto n = NumberOf(line.values.at("--key"));
    // The number is checked against kDefinedKeys here, and against the database's key_count after
    // it is opened.
    if (!n || *n < 1 || *n > kDefinedKeys) {
      Error("--key wants a key number from 1 to " + std::to_string(kDefinedKeys));
      return kDorvikTrouble;
    }
    key_number = *n;
    std::string problem;
    auto key = SearchKeyOf(key_number, line.operands[0], &problem);
    if (!key) {
      Error("'" + line.operands[0] + "' cannot be a text of key " + std::to_string(key_number) +
            ": " + problem);
      return kDorvikTrouble;
    }
    prefix = *key;
  }
  RowFilter filter;
  if (by_field) {
    // Every --where must hold.
    struct Condition {
      TableField field;
      std::string value;
      bool starts;
    };
    std::vector<Condition> conditions;
    for (const std::string& where : line.all_values.at("--where")) {
      size_t equals = where.find('=');
      auto index = FieldIndex(where.substr(0, equals));
      // When there is no '=', substr(0, npos) is the whole text, so the npos test refuses it even
      // if that text names a field.
      if (equals == std::string::npos || !index) {
        Error(
            "--where wants Field=Value (Value* for a value that starts so) with a field of "
            "the contact record (see the header of 'dorvik export'); not '" +
            where + "'");
        return kDorvikTrouble;
      }
      std::string value = where.substr(equals + 1);
      // A trailing '*' makes the condition a prefix test: "Name=Sm*" matches "Smith", and "Name=*"
      // matches every value.
      bool starts = !value.empty() && value.back() == '*';
      if (starts) value.pop_back();
      conditions.push_back({TableFields()[*index], value, starts});
    }
    filter = [conditions](const std::vector<uint8_t>& record) {
      for (const Condition& c : conditions) {
        bool number = false;
        // The number flag is ignored; every condition compares text only.
        const std::string text = FieldText(c.field, record, &number);
        if (c.starts ? text.compare(0, c.value.size(), c.value) != 0 : text != c.value) {
          return false;
        }
      }
      return true;
    };
  }
  InspectedStore inspected;
  if (!inspected.Open(line.database, line.flags.count("--force") != 0)) return kDorvikTrouble;
  RecordStore& store = inspected.store();
  // With --where alone, key_number stays 1, so a database without keys is refused.
  if (key_number > store.key_count) {
    Error("the database has " + std::to_string(store.key_count) + " keys; no key " +
          std::to_string(key_number));
    return kDorvikTrouble;
  }
  std::vector<DataReference> references;
  if (by_key) {
    if (!KeyPrefix(store, key_number, prefix, &references)) return kDorvikTrouble;
  } else if (!WalkKey(store, 1, &references, nullptr)) {
    return kDorvikTrouble;
  }
  return WriteContacts(store, references, options, filter, "find");
}

}  // namespace dorvik::tool
