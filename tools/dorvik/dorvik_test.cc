// dorvik as a program: databases made through the engine with known contacts, then the
// commands run as the built tool, their output parsed back and their exit codes checked.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contacts/contact_database.h"
#include "contacts/contact_keys.h"
#include "contacts/contact_record.h"
#include "contacts/key_constants.h"
#include "engine/base/status.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "gtest/gtest.h"
#include "platform/heap.h"
#include "platform/platform.h"
#include "platform/test_support.h"
#include "testing/tool_run.h"
#include "tools/cp437.h"
#include "tools/csv.h"
#include "tools/dorvik/dorvik_export.h"
#include "tools/dorvik/dorvik_support.h"

namespace dorvik {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

using program_test::Quote;
using tool_test::Lines;
using tool_test::ToolRun;

// Runs the built tool from DORVIK_TOOL_PATH as a separate process. The ToolRun gives its exit code
// and what it wrote to each stream.
ToolRun Dorvik(const std::vector<std::string>& args) {
  return tool_test::RunTool(DORVIK_TOOL_PATH, args);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A contact as the test writes it: UTF-8 text, converted to code page 437 when stored.
struct Contact {
  // Kept as UTF-8 so that expectations compare directly with the export's UTF-8 output. RecordOf
  // converts them.
  std::string text1, key1, key2, key3, postal, phone;
  // The defaults match the record's own, so a contact that sets nothing exports the way
  // ResetContactRecord leaves a record.
  uint16_t date1 = kDefaultDate1;
  uint16_t date2 = kDefaultDate2;
  int32_t ssn = kDefaultSsn;
  // Copied byte for byte into the Flags field after conversion.
  std::string flags = "     ";
  // The bytes given to SetTail. Their count is what the export must show as TailLength.
  std::string tail = "\x1a";
};

// A character that code page 437 lacks fails the test here, rather than later in some comparison.
std::string Cp437(const std::string& utf8) {
  std::string bytes, problem;
  EXPECT_TRUE(Utf8ToCp437(utf8, &bytes, &problem)) << problem;
  return bytes;
}

ContactRecord RecordOf(const Contact& c) {
  // Sized for the merger's buffer, the longest record of the suite, so a long tail such as Berg's
  // 100 bytes can be set.
  ContactRecord record(kMergerRecordSize);
  ResetContactRecord(record);
  namespace cf = contact_field;
  // Text2 to Text6 are not set and keep their defaults; ExpectedFields relies on Text2 exporting
  // as "".
  record.SetText(cf::kText1, Cp437(c.text1));
  record.SetText(cf::kKeyText1, Cp437(c.key1));
  record.SetText(cf::kKeyText2, Cp437(c.key2));
  record.SetText(cf::kKeyText3, Cp437(c.key3));
  record.SetText(cf::kPostalCode, Cp437(c.postal));
  record.SetText(cf::kPhone, Cp437(c.phone));
  record.SetDate1(c.date1);
  record.SetDate2(c.date2);
  record.SetSsn(c.ssn);
  std::string flags = Cp437(c.flags);
  // The converted flags are copied from the start of the field's bytes.
  std::copy(flags.begin(), flags.end(), record.Bytes(cf::kFlags).begin());
  EXPECT_TRUE(record.SetTail(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.tail.data()), c.tail.size())));
  return record;
}

// Three contacts with accents, a comma and quotes, the extreme dates, and a long tail
// (a chain of two sections); in key 1 order: Adams, Berg, Müller.
const std::vector<Contact>& Known() {
  // The list order is the order of adding, which the data file keeps. In days, 0 and 65535 are the
  // first and last days the export can show, 29219 is 1980-01-01, and 36523 and 36524 are
  // 1999-12-31 and 2000-01-01.
  static const std::vector<Contact> contacts = {
      {"Mr.", "Müller", "Zoë", "Café \"Ltd\", Köln", "12345", "555-1212", 0, 59, -1, "YN   ",
       "\x1a"},
      {"Dr.", "Adams", "José", "Ångström AB", "ab-12", "800-555-1212", 29219, 65535, 123456789,
       "12345", "\x1a"},
      {"", "Berg", "", "", "", "", 36523, 36524, 0, "     ", std::string(100, '\x7f')},
  };
  return contacts;
}

// The same form as the export's hex, two lower-case digits per byte, so the Tail column compares
// as plain text.
std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// What the export must show for a contact, field by field.
std::map<std::string, std::string> ExpectedFields(const Contact& c) {
  // Block1 and Block3 default to 2020 followed by zeros: 40 digits for 20 bytes. Fields missing
  // from this map, such as Block2, the spares and Text3 to Text6, are not compared.
  std::string blocks = "2020" + std::string(36, '0');
  return {{"Reserved", "00000000"},
          {"Text1", c.text1},
          {"KeyText1", c.key1},
          {"KeyText2", c.key2},
          {"KeyText3", c.key3},
          {"Text2", ""},
          {"PostalCode", c.postal},
          {"Phone", c.phone},
          {"Block1", blocks},
          {"Block3", blocks},
          {"Block4", std::string(40, '0')},
          {"Date1", tool::IsoDate(c.date1)},
          {"Date2", tool::IsoDate(c.date2)},
          {"Ssn", std::to_string(c.ssn)},
          {"Flags", c.flags},
          {"Pair", "  "},
          {"TailLength", std::to_string(c.tail.size())},
          {"Tail", Hex(c.tail)}};
}

// Each test builds its database through the engine in a fresh temporary directory, then runs the
// tool on it as a separate process. The engine and its pools are set up per test and released in
// TearDown.
class DorvikTest : public ::testing::Test {
 public:
  void SetUp() override {
    EngineStartup();
    // The pool gets the free heap less a margin, and it must come out at exactly 64 pages or the
    // test stops.
    ASSERT_EQ(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 64 * 2456)), 64);
    ASSERT_TRUE(AllocSectionBuffer(static_cast<uint16_t>(kContactSectionLength)));
    // A base name without extension: the files sit beside it as .DAT, .IX and, when present, .DIA.
    db_ = dir_ / "CONTACTS";
  }
  void TearDown() override {
    EngineShutdown();
    ReleasePagePool();
    FreeSectionBuffer();
  }

  // Makes the database with the known contacts (and more generated ones), and one
  // contact added and deleted again, so that the data file has a free section.
  void Make(int generated = 0) {
    RecordStore* store = nullptr;
    MakeStore(store, db_, kContactSectionLength, KeyCount(), ContactKeyTable());
    ASSERT_TRUE(StoreOk) << StoreError;
    std::vector<Contact> all = Known();
    for (int i = 0; i < generated; ++i) {
      Contact c;
      // 7919 and 1000 share no factor, so the names stay distinct for i below 1000: i = 1 gives
      // Person919 and i = 2 gives Person838.
      c.key1 = "Person" + std::to_string(i * 7919 % 1000);
      c.key3 = "Firm " + std::to_string(i);
      // % binds before +, so i = 20 gives 10000 + 740 % 500 = 10240.
      c.postal = std::to_string(10000 + i * 37 % 500);
      c.date1 = static_cast<uint16_t>(30000 + i % 40);
      all.push_back(c);
    }
    Contact gone{"", "Gone", "", "", "", ""};
    // Inserted second, so Müller takes section 1, Gone section 2, Adams 3 and Berg 4 and 5.
    // Freeing Gone later makes section 2 the free head that info reports.
    all.insert(all.begin() + 1, gone);
    for (size_t i = 0; i < all.size(); ++i) {
      ContactRecord record = RecordOf(all[i]);
      std::span<const uint8_t> stored = record.Stored();
      DataReference reference = 0;
      // The engine returns the reference under which each key of the record is then filed.
      AddVarRecord(*store, &reference, stored.data(), static_cast<uint16_t>(stored.size()));
      ASSERT_TRUE(StoreOk) << StoreError;
      // Keys are numbered from 1 to KeyCount(), and each key gets the entry the contact layer
      // builds for this record.
      for (int k = 1; k <= KeyCount(); ++k) {
        AddKey(*store, k, reference, ContactKey(record, k));
        ASSERT_TRUE(StoreOk) << StoreError;
      }
      // Keyed by KeyText1, which the known contacts and the generated names keep distinct.
      references_[all[i].key1] = reference;
    }
    ContactRecord record = RecordOf(gone);
    for (int k = 1; k <= KeyCount(); ++k) {
      // Deleting needs the same key text that was added, hence the record rebuilt from gone.
      DeleteKey(*store, k, references_["Gone"], ContactKey(record, k));
    }
    // The keys go first, then the record, so no entry is left pointing at the freed section.
    DeleteVarRecord(*store, references_["Gone"]);
    ASSERT_TRUE(StoreOk) << StoreError;
    references_.erase("Gone");
    CloseStore(store);
    ASSERT_TRUE(StoreOk) << StoreError;
  }

  // Opens the database for a change made through the engine.
  RecordStore* OpenForChange() {
    // EXPECT rather than ASSERT because the function returns a value. The caller closes the store.
    RecordStore* store = nullptr;
    OpenStore(store, db_);
    EXPECT_TRUE(StoreOk) << StoreError;
    return store;
  }

  // Every file of the test directory with its bytes.
  std::map<std::string, std::string> Files() const {
    // Also serves as the snapshot that tests write back to restore a sound database between cases.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      files[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
    }
    return files;
  }

  TempDir dir_;
  std::string db_;
  std::map<std::string, DataReference> references_;  // by KeyText1
};

// "Label: value" lines of info under their section ("Key 1", "Data header"), as
// "Key 1/entries" -> "3".
std::map<std::string, std::string> InfoFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::string section;
  for (const std::string& line : Lines(out)) {
    size_t colon = line.find(": ");
    // A line not indented by two spaces opens a section named by its text before the first colon.
    // If that line also has ": ", its value is stored under the section name alone, so "Dialog
    // file: none" gives fields["Dialog file"] = "none".
    if (line.rfind("  ", 0) != 0) {
      section = line.substr(0, line.find(':'));
      if (colon != std::string::npos) fields[section] = line.substr(colon + 2);
    } else if (colon != std::string::npos) {
      // An indented line takes its label from between the indent and ": ".
      fields[section + "/" + line.substr(2, colon - 2)] = line.substr(colon + 2);
    }
  }
  return fields;
}

TEST_F(DorvikTest, InfoAndCountShowTheHeadersAndTheRecords) {
  Make();
  ToolRun info = Dorvik({"info", db_});
  ASSERT_EQ(info.code, 0) << info.err;
  auto fields = InfoFields(info.out);
  // Müller (1), Gone (2, freed), Adams (3), Berg (continuation 4, head 5).
  EXPECT_EQ(fields["Data header/free head"], "2");
  EXPECT_EQ(fields["Data header/free count"], "1");
  EXPECT_EQ(fields["Data header/sections allocated"], "5");
  EXPECT_EQ(fields["Data header/section length"], "384");
  EXPECT_EQ(fields["Data header/key count"], std::to_string(KeyCount()));
  EXPECT_EQ(fields["Data header/modified mark"], "0");
  // The patches below place section n at n times the section length, so five sections end at 6 ×
  // length.
  EXPECT_EQ(fields["Data file"], fs::path(db_ + ".DAT").string() + ", " +
                                     std::to_string(6 * kContactSectionLength) + " bytes");
  for (int k = 1; k <= KeyCount(); ++k) {
    std::string key = "Key " + std::to_string(k) + "/";
    // Three, not four, because Gone's entries were deleted in Make.
    EXPECT_EQ(fields[key + "entries"], "3");
    EXPECT_EQ(fields[key + "duplicates"], "yes");
    EXPECT_EQ(fields[key + "root"], "1");
    EXPECT_EQ(fields[key + "pages allocated"], "1");
    EXPECT_EQ(fields[key + "free pages"], "0");
    EXPECT_EQ(fields[key + "tree depth"], "1");
    EXPECT_EQ(fields[key + "length"], std::to_string(KeyLength(k)));
  }
  EXPECT_EQ(fields["Dialog file"], "none");

  ToolRun count = Dorvik({"count", db_});
  EXPECT_EQ(count.code, 0);
  EXPECT_EQ(count.out, "records: 3\n");
  // The path may also name the data file, with its extension in either case. --keys adds one line
  // per key under the total.
  count = Dorvik({"count", db_ + ".dat", "--keys"});
  EXPECT_EQ(count.code, 0);
  EXPECT_EQ(Lines(count.out).size(), 1u + KeyCount());
  EXPECT_TRUE(Has(count.out, "key 1: 3\n"));

  // What the dialog file holds.
  std::string journal("\0", 1);
  // Each write replaces the dialog file, and info must describe the new content with the phrase
  // given.
  WriteWholeFile(db_ + ".DIA", journal);
  EXPECT_TRUE(Has(Dorvik({"info", db_}).out, "a committed journal"));
  WriteWholeFile(db_ + ".DIA", std::string("\0\xd0\x07\x00", 4));
  EXPECT_TRUE(Has(Dorvik({"info", db_}).out, "marker 2000, 1 change-flag sets"));
  // The third form is built on top of the first byte written above.
  journal += std::string("\xe8\x03\x01\x00", 4) + std::string(30, '\0');
  WriteWholeFile(db_ + ".DIA", journal);
  EXPECT_TRUE(Has(Dorvik({"info", db_}).out, "a journal to roll back: 1 header records, 0 page"));
}

TEST_F(DorvikTest, InfoShowsTheDepthOfALargerTree) {
  Make(200);
  auto fields = InfoFields(Dorvik({"info", db_}).out);
  // 200 generated contacts plus the three known ones: enough entries that key 1 needs a second
  // level.
  EXPECT_EQ(fields["Key 1/entries"], "203");
  EXPECT_EQ(fields["Key 1/tree depth"], "2");
}

// A minimal reader of the export's JSON lines: one flat object of strings and numbers.
std::map<std::string, std::string> ParseJsonLine(const std::string& line) {
  std::map<std::string, std::string> object;
  // Starts past the opening brace. The reader expects no spaces between tokens.
  size_t at = 1;
  auto string_at = [&]() {
    std::string value;
    ++at;  // opening quote
    while (line[at] != '"') {
      if (line[at] == '\\') {
        ++at;
        if (line[at] == 'u') {
          value += static_cast<char>(std::stoi(line.substr(at + 1, 4), nullptr, 16));
          at += 4;
        } else {
          value += line[at];
        }
      } else {
        value += line[at];
      }
      ++at;
    }
    ++at;
    return value;
  };
  // Each pair is a quoted name, a colon, then either a quoted string or a bare value that runs to
  // the next comma or closing brace.
  while (at < line.size() && line[at] == '"') {
    std::string name = string_at();
    ++at;  // colon
    if (line[at] == '"') {
      object[name] = string_at();
    } else {
      size_t end = line.find_first_of(",}", at);
      object[name] = line.substr(at, end - at);
      at = end;
    }
    if (line[at] == ',') ++at;
  }
  // Whatever is left after the last pair must be the closing brace alone.
  EXPECT_EQ(line.substr(at), "}");
  return object;
}

TEST_F(DorvikTest, ExportAsCsvAndJsonGivesEveryFieldBack) {
  Make();
  const std::vector<Contact>& known = Known();
  // Key 1 order is Adams, Berg, Müller, which are entries 1, 2 and 0 of Known.
  std::vector<const Contact*> by_key1 = {&known[1], &known[2], &known[0]};

  ToolRun csv = Dorvik({"export", db_});
  ASSERT_EQ(csv.code, 0) << csv.err;
  std::vector<CsvRow> rows;
  std::string error;
  ASSERT_TRUE(ParseCsv(csv.out, &rows, &error)) << error;
  // One header row plus the three contacts.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].values, tool::ExportFieldNames());
  std::vector<std::string> names = rows[0].values;

  ToolRun json = Dorvik({"export", db_, "--format", "jsonl"});
  ASSERT_EQ(json.code, 0) << json.err;
  std::vector<std::string> objects = Lines(json.out);
  ASSERT_EQ(objects.size(), 3u);

  for (size_t i = 0; i < 3; ++i) {
    std::map<std::string, std::string> from_csv;
    for (size_t f = 0; f < names.size(); ++f) from_csv[names[f]] = rows[i + 1].values[f];
    std::map<std::string, std::string> from_json = ParseJsonLine(objects[i]);
    // A number written unquoted in JSON reads back as the same text the CSV has, so the two maps
    // must match entirely.
    EXPECT_EQ(from_json, from_csv) << objects[i];
    for (const auto& [name, value] : ExpectedFields(*by_key1[i])) {
      EXPECT_EQ(from_csv[name], value) << name << " of contact " << i;
    }
  }
  EXPECT_EQ(tool::IsoDate(0), "1900-01-01");
  // Day 59 is 1 March: 31 + 28 days, since 1900 has no 29 February.
  EXPECT_EQ(tool::IsoDate(59), "1900-03-01");
  EXPECT_EQ(tool::IsoDate(65535), "2079-06-06");

  // The order of the data file, and of key 5 (Date2: 59, 36524, 65535).
  auto key1_column = [&](const std::vector<std::string>& args) {
    std::vector<CsvRow> parsed;
    std::string problem;
    EXPECT_TRUE(ParseCsv(Dorvik(args).out, &parsed, &problem));
    std::vector<std::string> column;
    // Column 2 of each row after the header.
    for (size_t r = 1; r < parsed.size(); ++r) column.push_back(parsed[r].values[2]);
    return column;
  };
  using Names = std::vector<std::string>;
  // Key 0 is the data file's order, which is the order of adding.
  EXPECT_EQ(key1_column({"export", db_, "--key", "0"}), (Names{"Müller", "Adams", "Berg"}));
  EXPECT_EQ(key1_column({"export", db_, "--key=5"}), (Names{"Müller", "Berg", "Adams"}));

  // An unknown key number or format is a usage error, exit 2.
  EXPECT_EQ(Dorvik({"export", db_, "--key", "9"}).code, 2);
  EXPECT_EQ(Dorvik({"export", db_, "--format", "xml"}).code, 2);
}

TEST_F(DorvikTest, KeysListsEntriesInOrderWithEscapes) {
  Make();
  std::vector<std::string> expected;
  // Each line is built from the contact layer's own key text, escaped as the tool escapes it, then
  // a tab and the record's reference, in key order.
  for (const Contact* c : {&Known()[1], &Known()[2], &Known()[0]}) {
    expected.push_back(tool::Escaped(ContactKey(RecordOf(*c), 1)) + "\t" +
                       std::to_string(references_[c->key1]));
  }
  ToolRun keys = Dorvik({"keys", db_, "1"});
  ASSERT_EQ(keys.code, 0) << keys.err;
  EXPECT_EQ(Lines(keys.out), expected);
  EXPECT_EQ(expected[0], "ADAMS\\x00JOS\\x90\\x00\\x8FNGSTR\\x99M \t3")
      << "the key text of Adams, as the contact layer builds it";
  // Müller's entry leads key 4, and its bytes are escaped one by one.
  EXPECT_EQ(Lines(Dorvik({"keys", db_, "4"}).out)[0],
            "\\x00\\x00\t" + std::to_string(references_["Müller"]));
  // A missing key number, and key 0, which keys does not accept.
  EXPECT_EQ(Dorvik({"keys", db_}).code, 2);
  EXPECT_EQ(Dorvik({"keys", db_, "0"}).code, 2);
  // One escape form, \xHH, also for the backslash; it reads back to every byte.
  EXPECT_EQ(tool::Escaped("a\\b\tc"), "a\\x5Cb\\x09c");
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  EXPECT_EQ(tool::Unescaped(tool::Escaped(every)), every);
  // A lone backslash, a \x with too few or non-hex digits, an unknown escape letter, and a doubled
  // backslash are each refused.
  for (const char* wrong : {"a\\", "\\x4", "\\y41", "\\x4G", "\\\\"}) {
    EXPECT_FALSE(tool::Unescaped(wrong).has_value()) << wrong;
  }
}

// Writes bytes at offset of a file.
void Patch(const std::string& path, size_t offset, const std::string& bytes) {
  std::string content = ReadWholeFile(path);
  // If the range runs past the file's end, the ASSERT returns from Patch only; the file stays as
  // it was and the test fails.
  ASSERT_LE(offset + bytes.size(), content.size());
  content.replace(offset, bytes.size(), bytes);
  WriteWholeFile(path, content);
}

std::string Int32(int32_t value) {
  std::string bytes(4, '\0');
  // Little-endian: Int32(2) gives 02 00 00 00 and Int32(77) gives 4d 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

TEST_F(DorvikTest, CheckFindsEachDamageAndPassesASoundDatabase) {
  struct Damage {
    const char* name;
    std::function<void(DorvikTest&)> apply;
    std::string expected;  // a part of one problem line
  };
  const int32_t L = kContactSectionLength;
  // Section n of the data file starts at n × L. The link Berg's head section 5 keeps in its last
  // four bytes is set to 77, outside the file, or to 2, the section freed in Make. The single byte
  // changed at 1 × L + 21 lies inside Müller's section 1.
  std::vector<Damage> damages = {
      {"key entry removed",
       [](DorvikTest& t) {
         RecordStore* store = t.OpenForChange();
         // Removes only Adams's key 2 entry. The record and its other keys stay.
         DeleteKey(*store, 2, t.references_["Adams"], ContactKey(RecordOf(Known()[1]), 2));
         CloseStore(store);
       },
       "key 2: record 3 has no entry"},
      {"key entry pointing to a free section",
       [](DorvikTest& t) {
         RecordStore* store = t.OpenForChange();
         // Frees Adams's section while every key still points to it.
         DeleteVarRecord(*store, t.references_["Adams"]);
         CloseStore(store);
       },
       "key 1: entry \"ADAMS\\x00JOS\\x90\\x00\\x8FNGSTR\\x99M \" points to section 3, a free "
       "section"},
      {"record whose key text was changed",
       [L](DorvikTest& t) { Patch(t.db_ + ".DAT", 1 * L + 21, "X"); },
       "key 1: record 1 is under \"M\\x9ALLER\\x00ZO\\x89"},
      {"broken chain", [L](DorvikTest& t) { Patch(t.db_ + ".DAT", 5 * L + L - 4, Int32(77)); },
       "record 5: section 5 links section 77, outside the data file's sections 1..5"},
      {"chain into a free section",
       [L](DorvikTest& t) { Patch(t.db_ + ".DAT", 5 * L + L - 4, Int32(2)); },
       "record 5: section 5 links section 2, which is free"},
      {"page both in the tree and on the free chain",
       [](DorvikTest& t) { Patch(t.db_ + ".IX", 0, Int32(1) + Int32(1)); },
       "key 1: page 1 is reached twice"},
      {"wrong entry count", [](DorvikTest& t) { Patch(t.db_ + ".IX", 22, Int32(7)); },
       "key 1: tree holds 3 entries, header says 7"},
      {"modified mark set", [](DorvikTest& t) { Patch(t.db_ + ".DAT", 20, "\x01"); },
       "the modified mark is set"},
  };
  Make();
  // Taken once and written back before each damage, so every case starts from the same bytes.
  std::map<std::string, std::string> sound = Files();
  ToolRun clean = Dorvik({"check", db_});
  // A sound database writes nothing to stdout; the summary goes to stderr.
  EXPECT_EQ(clean.code, 0) << clean.out;
  EXPECT_EQ(clean.out, "");
  EXPECT_TRUE(Has(clean.err, "sound, 3 records"));
  EXPECT_EQ(Dorvik({"check", db_, "--json"}).out,
            "{\"database\":\"" + db_ +
                "\",\"readable\":true,\"records\":3,\"lost_sections\":0,\"clean\":true,"
                "\"problems\":[]}\n");

  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    for (const auto& [name, bytes] : sound) WriteWholeFile(dir_ / name, bytes);
    damage.apply(*this);
    ToolRun check = Dorvik({"check", db_});
    // Exit 1 means problems were found, and the expected text must appear in one of the problem
    // lines.
    EXPECT_EQ(check.code, 1) << check.out << check.err;
    EXPECT_TRUE(Has(check.out, damage.expected)) << check.out;
    ToolRun json = Dorvik({"check", db_, "--json"});
    EXPECT_EQ(json.code, 1);
    EXPECT_TRUE(Has(json.out, "\"clean\":false")) << json.out;
    // The JSON report stays on one line even when it lists problems.
    EXPECT_EQ(Lines(json.out).size(), 1u);
  }

  // A database that cannot be read gives exit 2, and --json still reports it, with readable false.
  EXPECT_EQ(Dorvik({"check", dir_ / "MISSING"}).code, 2);
  ToolRun unreadable = Dorvik({"check", dir_ / "MISSING", "--json"});
  EXPECT_EQ(unreadable.code, 2);
  EXPECT_TRUE(Has(unreadable.out, "\"readable\":false"));
}

TEST_F(DorvikTest, ReadOnlyCommandsChangeNoByte) {
  Make();
  const std::vector<std::vector<std::string>> commands = {
      {"info", db_},
      {"count", db_, "--keys"},
      {"check", db_},
      {"export", db_},
      {"export", db_, "--key", "0", "--format", "json"},
      {"keys", db_, "2"}};
  // As made; with the modified mark set (as a crash leaves it); with a journal left over.
  std::vector<std::function<void()>> states = {
      [] {},
      [this] { Patch(db_ + ".DAT", 20, "\x01"); },
      [this] {
        WriteWholeFile(db_ + ".DIA",
                       std::string("\0\xe8\x03\x01\x00", 5) + std::string(26, '\0') + Int32(-2));
      },
  };
  // The states are applied in turn and never undone: the third runs with the mark set by the
  // second still in place.
  for (size_t s = 0; s < states.size(); ++s) {
    states[s]();
    std::map<std::string, std::string> before = Files();
    for (const auto& command : commands) {
      ToolRun run = Dorvik(command);
      // check may report problems (exit 1) in the altered states, but no command may exit 2.
      EXPECT_LE(run.code, 1) << command[0] << " in state " << s << ": " << run.err;
      // Every byte of every file must match, and so must the set of file names.
      EXPECT_EQ(Files(), before) << command[0] << " in state " << s;
    }
  }
  // Files without write permission are read all the same.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // Only read permission is left, for owner and group.
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read);
  }
  ToolRun count = Dorvik({"count", db_});
  EXPECT_EQ(count.out, "records: 3\n") << count.err;
}

TEST_F(DorvikTest, ADatabaseOpenInAnotherProgramIsReadOnlyWithForce) {
  Make();
  // The child opens the data file and returns 0 when that succeeds. WaitReady is called before any
  // run of the tool, and the 0 from Wait shows the open worked.
  ChildProcess holder([this] {
    platform::Handle handle;
    return platform::Os().Open(db_ + ".DAT", platform::ShareMode::kCompatibility, &handle) ==
                   platform::kDosOk
               ? 0
               : 1;
  });
  holder.WaitReady();
  ToolRun refused = Dorvik({"count", db_});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(Has(refused.err, "open in another program")) << refused.err;
  EXPECT_EQ(refused.out, "");
  // --force reads the data anyway, while a repair is still refused.
  ToolRun forced = Dorvik({"count", db_, "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out, "records: 3\n");
  ToolRun repair = Dorvik({"rebuild", db_});
  EXPECT_EQ(repair.code, 2);
  EXPECT_TRUE(Has(repair.err, "open in another program")) << repair.err;
  EXPECT_EQ(holder.Wait(), 0);
  // The refused rebuild left the index in place.
  EXPECT_TRUE(fs::exists(db_ + ".IX"));
}

TEST_F(DorvikTest, RebuildAndReorganiseKeepEveryContact) {
  Make(150);
  ToolRun before = Dorvik({"export", db_});
  ASSERT_EQ(before.code, 0);
  // A copy that keeps its free section, for the reorganise.
  TempDir other;
  // Copied before the index is removed below, so the copy keeps both its index and its free
  // section.
  std::string copy = other / "COPY";
  fs::copy_file(db_ + ".DAT", copy + ".DAT");
  fs::copy_file(db_ + ".IX", copy + ".IX");

  fs::remove(db_ + ".IX");
  // Without the index, info fails and names what is missing; rebuild is the way back.
  ToolRun missing = Dorvik({"info", db_});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(Has(missing.err, "index file is missing")) << missing.err;
  ToolRun rebuild = Dorvik({"rebuild", db_});
  ASSERT_EQ(rebuild.code, 0) << rebuild.err;
  // On a pipe the output holds the result only: no progress, on either stream.
  EXPECT_EQ(rebuild.out, "Rebuilt " + db_ + ".DAT: 153 records, " + std::to_string(KeyCount()) +
                             " keys; 0 records left out, 0 removed as duplicates\n");
  EXPECT_FALSE(Has(rebuild.err, "REBUILDING")) << rebuild.err;
  ToolRun checked = Dorvik({"check", db_});
  EXPECT_EQ(checked.code, 0) << checked.out;
  // An identical export shows that rebuilding lost or changed no contact.
  EXPECT_EQ(Dorvik({"export", db_}).out, before.out);

  EXPECT_EQ(InfoFields(Dorvik({"info", copy}).out)["Data header/free count"], "1");
  ToolRun reorganise = Dorvik({"reorganise", copy});
  ASSERT_EQ(reorganise.code, 0) << reorganise.err;
  ToolRun check = Dorvik({"check", copy});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_FALSE(Has(check.err, "belong to no record")) << check.err;
  EXPECT_EQ(Dorvik({"export", copy}).out, before.out);
  auto fields = InfoFields(Dorvik({"info", copy}).out);
  EXPECT_EQ(fields["Data header/free count"], "0");
  // 153 records, each in one section except Berg's two, make 154 sections once the free one is
  // gone.
  EXPECT_EQ(fields["Data header/sections allocated"], "154");
  EXPECT_EQ(Dorvik({"rebuild", dir_ / "NONE"}).code, 2);
}

// A repair killed while it copied the saved data file back (a full disk, a file-size
// limit) leaves the saved file beside a part of its copy: the next rebuild takes the
// saved file over instead of refusing the part as no contact database.
TEST_F(DorvikTest, ARepairCutShortIsTakenOverFromTheSavedFile) {
  Make(150);
  ToolRun before = Dorvik({"export", db_});
  ASSERT_EQ(before.code, 0);
  // A full saved copy sits beside a data file cut to half its size.
  fs::copy_file(db_ + ".DAT", db_ + ".SAV");
  fs::resize_file(db_ + ".DAT", fs::file_size(db_ + ".DAT") / 2);
  {
    // Cut short before the data file came back: the check names the saved file.
    fs::rename(db_ + ".DAT", db_ + ".HALF");
    // With no .DAT at all, check refuses the database and points to the saved file.
    ToolRun check = Dorvik({"check", db_});
    EXPECT_EQ(check.code, 2);
    EXPECT_TRUE(Has(check.err, ".SAV holds its records")) << check.err;
    fs::rename(db_ + ".HALF", db_ + ".DAT");
  }
  ToolRun rebuild = Dorvik({"rebuild", db_});
  ASSERT_EQ(rebuild.code, 0) << rebuild.err;
  EXPECT_TRUE(Has(rebuild.out, "153 records")) << rebuild.out;
  // The rebuild takes the saved file over and then removes it.
  EXPECT_FALSE(fs::exists(db_ + ".SAV"));
  EXPECT_EQ(Dorvik({"check", db_}).code, 0);
  EXPECT_EQ(Dorvik({"export", db_}).out, before.out);
}

TEST_F(DorvikTest, DamagedAndTruncatedFilesGiveAMessageNeverACrash) {
  const int32_t L = kContactSectionLength;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> apply;
  };
  std::vector<Case> cases = {
      {"empty data file", [](const std::string& db) { WriteWholeFile(db + ".DAT", ""); }},
      {"data file cut in its header",
       [](const std::string& db) { fs::resize_file(db + ".DAT", 10); }},
      {"data file cut inside a chain",
       [L](const std::string& db) { fs::resize_file(db + ".DAT", 4 * L + 100); }},
      {"index file cut in its headers",
       [](const std::string& db) { fs::resize_file(db + ".IX", 30); }},
      {"index file cut after its headers",
       [](const std::string& db) { fs::resize_file(db + ".IX", 5858); }},
      {"huge section length",
       [](const std::string& db) { Patch(db + ".DAT", 12, Int32(0x7fffffff)); }},
      {"key count 200", [](const std::string& db) { Patch(db + ".DAT", 16, Int32(200)); }},
      {"free head past the end", [](const std::string& db) { Patch(db + ".DAT", 0, Int32(9999)); }},
      {"free chain loop", [L](const std::string& db) { Patch(db + ".DAT", 2 * L, Int32(2)); }},
      {"chain loop", [L](const std::string& db) { Patch(db + ".DAT", 4 * L + L - 4, Int32(4)); }},
      {"head length word too large",
       [L](const std::string& db) {
         Patch(db + ".DAT", 1 * L + L - 6, std::string("\xff\xff", 2));
       }},
      {"index pages garbage",
       [](const std::string& db) {
         std::string ix = ReadWholeFile(db + ".IX");
         // A fixed pattern over everything from byte 5858 on, the size the cut-after-headers case
         // uses, so every run sees the same garbage.
         for (size_t i = 5858; i < ix.size(); ++i) ix[i] = static_cast<char>(0xA5 ^ (i * 31));
         WriteWholeFile(db + ".IX", ix);
       }},
      {"root past the pages", [](const std::string& db) { Patch(db + ".IX", 16, Int32(40)); }},
      {"slot length of no key", [](const std::string& db) { Patch(db + ".IX", 12, Int32(2425)); }},
      {"dialog file garbage",
       [](const std::string& db) {
         WriteWholeFile(db + ".DIA", std::string("\0\x05\x00\x07", 4));
       }},
  };
  Make();
  std::map<std::string, std::string> sound = Files();
  const std::vector<std::vector<std::string>> commands = {
      {"info"},   {"count", "--keys"},      {"check"},
      {"export"}, {"export", "--key", "0"}, {"keys", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : sound) WriteWholeFile(dir_ / name, bytes);
    c.apply(db_);
    for (const auto& command : commands) {
      std::vector<std::string> args = {command[0], db_};
      args.insert(args.end(), command.begin() + 1, command.end());
      ToolRun run = Dorvik(args);
      EXPECT_TRUE(run.code == 0 || run.code == 1 || run.code == 2)
          << command[0] << " exit " << run.code << "\n"
          << run.err;
      // Sanitizer reports on stderr fail the case even when the exit code looks right.
      EXPECT_FALSE(Has(run.err, "Sanitizer") || Has(run.err, "runtime error")) << run.err;
      if (run.code == 2) {
        // Refusals begin with the program's name.
        EXPECT_TRUE(run.err.rfind("dorvik: ", 0) == 0) << run.err;
      }
      if (command[0] == "check") {
        // check must never call a damaged database sound.
        EXPECT_NE(run.code, 0) << run.out;
      }
    }
  }
}

// The sample converted by the built zemtro: what the tool reads back is what the CSV the
// sample was made from holds, accents and all.
TEST(DorvikSampleTest, TheConvertedSampleReadsBackAsItsSourceCsv) {
  TempDir dir;
  for (const char* file : {"SAMPLE.DAT", "SAMPLE.IXN"}) {
    // Copied so that the conversion writes its output into a temporary directory.
    fs::copy_file(std::string(DORVIK_SAMPLES) + "/" + file, dir / file);
  }
  // zemtro runs in that directory and converts SAMPLE into CONTACTS, with its streams sent to
  // /dev/null, and it must return 0.
  std::string command = "cd " + Quote(dir.path()) + " && " + Quote(DORVIK_ZEMTRO_PATH) +
                        " SAMPLE CONTACTS >/dev/null 2>&1 </dev/null";
  // The test runs a program it built, through a shell, with paths it quoted itself.
  ASSERT_EQ(std::system(command.c_str()), 0);  // NOLINT(cert-env33-c)
  std::string db = dir / "CONTACTS";

  auto fields = InfoFields(Dorvik({"info", db}).out);
  // 301 sections for 301 key 1 entries, none of them free.
  EXPECT_EQ(fields["Data header/sections allocated"], "301");
  EXPECT_EQ(fields["Data header/free count"], "0");
  EXPECT_EQ(fields["Key 1/entries"], "301");
  EXPECT_EQ(fields["Key 1/tree depth"], "2");
  EXPECT_TRUE(Has(fields["Dialog file"], "bytes")) << "the dialog file zemtro leaves";
  EXPECT_EQ(Dorvik({"count", db}).out, "records: 301\n");
  EXPECT_EQ(Dorvik({"check", db}).code, 0);

  // The text columns both files share, row by row, as multisets; without leading and
  // trailing spaces, which the conversion drops from the sample's padded names.
  auto rows_of = [](const std::string& csv) {
    std::vector<CsvRow> rows;
    std::string error;
    EXPECT_TRUE(ParseCsv(csv, &rows, &error)) << error;
    std::multiset<std::vector<std::string>> set;
    std::vector<std::string> header = rows.at(0).values;
    for (size_t r = 1; r < rows.size(); ++r) {
      std::vector<std::string> picked;
      for (const char* name : {"Text1", "KeyText1", "KeyText2", "KeyText3", "Text2", "Text3",
                               "Text4", "Text5", "Text6"}) {
        // A name missing from the header gives header.size(), past every value, so that column
        // reads as empty.
        size_t column = std::find(header.begin(), header.end(), name) - header.begin();
        std::string value = column < rows[r].values.size() ? rows[r].values[column] : "";
        // A value made only of spaces trims to empty.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(' ') + 1);
        picked.push_back(value);
      }
      set.insert(picked);
    }
    return set;
  };
  ToolRun exported = Dorvik({"export", db});
  ASSERT_EQ(exported.code, 0) << exported.err;
  auto from_tool = rows_of(exported.out);
  EXPECT_EQ(from_tool.size(), 301u);
  // Multisets of the nine columns: the order of rows may differ, but the counts of equal rows may
  // not.
  EXPECT_EQ(from_tool, rows_of(ReadWholeFile(std::string(DORVIK_SAMPLES) + "/contacts.csv")));
}

TEST(DorvikCommandLineTest, HelpAndWrongUse) {
  // The general help lists each command indented by two spaces, and each command's own --help
  // begins with its usage line.
  ToolRun help = Dorvik({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command :
       {"info", "count", "check", "export", "keys", "rebuild", "reorganise"}) {
    EXPECT_TRUE(Has(help.out, std::string("  ") + command + " ")) << command;
    ToolRun own = Dorvik({command, "--help"});
    EXPECT_EQ(own.code, 0);
    EXPECT_EQ(own.out.rfind(std::string("Usage: dorvik ") + command + " ", 0), 0u) << own.out;
  }
  // No arguments, an unknown command, a missing or an extra path, an option that count does not
  // take, and --key with no value: each must give exit 2, an empty stdout and a pointer to dorvik
  // --help.
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{},
                                             {"dump", "X"},
                                             {"info"},
                                             {"info", "A", "B"},
                                             {"count", "X", "--json"},
                                             {"export", "X", "--key"}}) {
    ToolRun run = Dorvik(wrong);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Has(run.err, "dorvik --help")) << run.err;
  }
  TempDir dir;
  ToolRun missing = Dorvik({"info", dir / "NOTHING"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(Has(missing.err, "no such database")) << missing.err;
}

}  // namespace
}  // namespace dorvik
