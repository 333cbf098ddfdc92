// Contacts in and out of a database with the built dorvik: find against a scan of every
// record, round trips export -> import -> export, the SQLite export read back with SQLite,
// the rows an import refuses, and an import killed half-way.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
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
#include "platform/test_support.h"
#include "testing/tool_run.h"
#include "tools/cp437.h"
#include "tools/csv.h"
#include "tools/dorvik/dorvik_support.h"
#include "tools/dorvik/dorvik_table.h"

namespace dorvik {
namespace {

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

using program_test::Quote;
using tool_test::Lines;
using tool_test::ToolRun;

// Runs the built tool with args and returns its exit code, standard output and standard error.
ToolRun Dorvik(const std::vector<std::string>& args) {
  return tool_test::RunTool(DORVIK_TOOL_PATH, args);
}

// dorvik with args, its standard input the file input: through a pipe (cat FILE |), or
// the file itself (< FILE).
ToolRun DorvikReading(const std::string& input, bool pipe, const std::vector<std::string>& args) {
  // With a pipe, cat feeds the tool, so its standard input cannot be read twice; otherwise the
  // redirect gives it the file itself. $0 is the tool path passed as the script name, and exec
  // makes the exit code the tool's own.
  std::string script = pipe ? "cat " + Quote(input) + " | exec \"$0\"" : "exec \"$0\"";
  for (const std::string& a : args) script += " " + Quote(a);
  if (!pipe) script += " <" + Quote(input);
  return tool_test::RunTool("/bin/sh", {"-c", script, DORVIK_TOOL_PATH});
}

// Converts test text to the bytes the records store. A character the converter refuses fails the
// current test with its reason, and whatever bytes came back are returned.
std::string Cp437(const std::string& utf8) {
  std::string bytes, problem;
  EXPECT_TRUE(Utf8ToCp437(utf8, &bytes, &problem)) << problem;
  return bytes;
}

// Generated contacts: Text1 holds "#N", the contact's number; names from a small pool so
// that prefixes match many; accents, empty and full-length fields, long tails.
ContactRecord Generated(int n, std::mt19937& random) {
  // The pool holds an empty name, a 25-character name, case variants and names that are prefixes
  // of others, so prefix searches hit several records.
  static const std::vector<std::string> names = {
      "Müller",  "Mueller",    "Muñoz", "Adams",  "Ådne",  "Berg", "Bergström",         "", "Zoë",
      "O'Brien", "Smith, Jr.", "smith", "Éclair", "Çelik", "ßeta", std::string(25, 'W')};
  // The caller's generator has a fixed seed, so the picks, and so each generated database, are the
  // same on every run.
  auto pick = [&](const std::vector<std::string>& pool) { return pool[random() % pool.size()]; };
  ContactRecord record(kMergerRecordSize);
  ResetContactRecord(record);
  namespace cf = contact_field;
  record.SetText(cf::kText1, "#" + std::to_string(n));
  record.SetText(cf::kKeyText1, Cp437(pick(names)));
  record.SetText(cf::kKeyText2, Cp437(pick(names)));
  record.SetText(cf::kKeyText3,
                 Cp437(n % 7 == 0 ? std::string(40, 'K') : "Firm \"" + pick(names) + "\""));
  // Every fifth contact has a line break and a comma in Text2, which a CSV writer has to quote.
  record.SetText(cf::kText2, n % 5 == 0 ? "line\nbreak, comma" : "");  // byte 10 as stored
  // Postal codes run from 10000 to 10299, with "-ab" appended unless n is a multiple of 3.
  record.SetText(cf::kPostalCode, std::to_string(10000 + random() % 300) + (n % 3 ? "-ab" : ""));
  // Every fourth contact gets twelve 9s as its phone; among 400 contacts that is n = 0, 4, …, 396,
  // which is 100 of them.
  record.SetText(cf::kPhone, n % 4 == 0 ? std::string(12, '9') : "555-" + std::to_string(n));
  record.SetDate1(static_cast<uint16_t>(29000 + random() % 50));
  // Every eleventh contact has Date2 at the largest 16-bit value; the others have 0 to 2.
  record.SetDate2(static_cast<uint16_t>(n % 11 == 0 ? 65535 : random() % 3));
  // Ssn runs from -20 to 19: random() % 40 gives 0 to 39, less 20.
  record.SetSsn(static_cast<int32_t>(random() % 40) - 20);
  record.Bytes(cf::kSpare1)[3] = static_cast<uint8_t>(n);
  // Tail lengths are 700 bytes for multiples of 9, empty for the other multiples of 13, and
  // otherwise 1 to 5 bytes. For example, n = 18 gives 700, n = 13 gives 0 and n = 7 gives 3.
  std::vector<uint8_t> tail(n % 9 == 0    ? 700
                            : n % 13 == 0 ? 0
                                          : 1 + n % 5,
                            static_cast<uint8_t>(n * 7));
  EXPECT_TRUE(record.SetTail(tail));
  return record;
}

class DorvikIoTest : public ::testing::Test {
 public:
  // Each test starts the engine, a page pool that must report 64 pages, and a section buffer sized
  // for contact sections; TearDown releases them.
  void SetUp() override {
    EngineStartup();
    ASSERT_EQ(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 64 * 2456)), 64);
    ASSERT_TRUE(AllocSectionBuffer(static_cast<uint16_t>(kContactSectionLength)));
    db_ = dir_ / "CONTACTS";
  }
  void TearDown() override {
    EngineShutdown();
    ReleasePagePool();
    FreeSectionBuffer();
  }

  // Makes the database with count generated contacts through the engine.
  void Make(int count) {
    // The fixed seed makes the same contacts, references and keys on every run.
    std::mt19937 random(28);
    RecordStore* store = nullptr;
    MakeStore(store, db_, kContactSectionLength, KeyCount(), ContactKeyTable());
    ASSERT_TRUE(StoreOk) << StoreError;
    for (int n = 0; n < count; ++n) {
      ContactRecord record = Generated(n, random);
      std::span<const uint8_t> stored = record.Stored();
      DataReference reference = 0;
      // Each contact is stored as a variable record and then given an entry in every key, each
      // step checked before the next. The keys therefore always describe the stored bytes.
      AddVarRecord(*store, &reference, stored.data(), static_cast<uint16_t>(stored.size()));
      ASSERT_TRUE(StoreOk) << StoreError;
      for (int k = 1; k <= KeyCount(); ++k) {
        AddKey(*store, k, reference, ContactKey(record, k));
        ASSERT_TRUE(StoreOk) << StoreError;
      }
      // The references and stored bytes are kept as the model that the tool's output is compared
      // with.
      contacts_.push_back({reference, std::vector<uint8_t>(stored.begin(), stored.end())});
    }
    // The store is closed before any test runs the tool on the same files.
    CloseStore(store);
    ASSERT_TRUE(StoreOk) << StoreError;
  }

  struct Stored {
    DataReference reference;
    std::vector<uint8_t> bytes;
  };
  TempDir dir_;
  std::string db_;
  std::vector<Stored> contacts_;
};

// The Text1 column ("#N") of a one-column CSV output, header left out.
std::vector<std::string> Numbers(const ToolRun& run) {
  // The first line is the CSV header and is dropped; empty output stays empty.
  std::vector<std::string> lines = Lines(run.out);
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

TEST_F(DorvikIoTest, FindThroughTheKeyEqualsAScanForRandomPrefixesOnEveryKey) {
  Make(400);
  std::mt19937 random(7);
  for (int k = 1; k <= KeyCount(); ++k) {
    // Per key, the prefixes are the empty one (every record), seven taken from random records'
    // keys, and one found nowhere.
    std::vector<std::string> prefixes = {""};
    for (int i = 0; i < 7; ++i) {
      const Stored& c = contacts_[random() % contacts_.size()];
      std::string key = ContactKey(std::span<const uint8_t>(c.bytes), k);
      // The cut length runs from 0 to the whole key, so both the empty prefix and full keys are
      // tried.
      prefixes.push_back(key.substr(0, random() % (key.size() + 1)));
    }
    prefixes.push_back("\x7f\xff");  // found nowhere
    for (const std::string& prefix : prefixes) {
      // The model: every record whose key starts with the prefix, in (key, reference)
      // order, as the B-tree holds them.
      std::vector<std::pair<std::string, DataReference>> hits;
      for (const Stored& c : contacts_) {
        std::string key = ContactKey(std::span<const uint8_t>(c.bytes), k);
        // A key matches when its first prefix.size() bytes equal the prefix; an empty prefix
        // matches every record.
        if (key.compare(0, prefix.size(), prefix) == 0) hits.emplace_back(key, c.reference);
      }
      std::sort(hits.begin(), hits.end());
      std::vector<std::string> expected;
      for (const auto& [key, reference] : hits) {
        // A linear lookup finds the record by reference. TableFields()[1] gives the text the tool
        // prints for --columns Text1.
        for (const Stored& c : contacts_) {
          if (c.reference == reference) {
            bool number = false;
            expected.push_back(tool::FieldText(tool::TableFields()[1], c.bytes, &number));
          }
        }
      }
      // Keys 1 and 2 are found from any letter case: the text is upper-cased as the key.
      std::string text = tool::Escaped(prefix);
      if (k <= 2) {
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] == '\\') {
            i += 3;
          } else {
            text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
          }
        }
      }
      ToolRun found = Dorvik({"find", db_, "--key", std::to_string(k), text, "--columns", "Text1"});
      ASSERT_EQ(found.code, 0) << found.err;
      EXPECT_EQ(Numbers(found), expected) << "key " << k << " prefix " << text;
    }
  }
  // The field values of keys 4 to 6 are taken as the key encodes them.
  const Stored& first = contacts_[0];
  // Date1, Date2 and Ssn go with keys 4, 5 and 6; a key the table does not have is skipped.
  for (const char* field : {"Date1", "Date2", "Ssn"}) {
    bool number = false;
    const std::string value =
        tool::FieldText(tool::TableFields()[*tool::FieldIndex(field)], first.bytes, &number);
    const int key = std::string(field) == "Date1" ? 4 : std::string(field) == "Date2" ? 5 : 6;
    if (key > KeyCount()) continue;
    ToolRun by_key =
        Dorvik({"find", db_, "--key", std::to_string(key), value, "--columns", "Text1"});
    // The same search as a scan with --where and an empty prefix on that key must print the same
    // lines. The field's text and the key's encoding must therefore agree.
    ToolRun by_scan = Dorvik({"find", db_, "--where", std::string(field) + "=" + value, "--key",
                              std::to_string(key), "", "--columns", "Text1"});
    EXPECT_EQ(by_key.out, by_scan.out) << field;
    // Both must find something; the first contact's own value guarantees a hit.
    EXPECT_NE(Numbers(by_key), std::vector<std::string>()) << field;
  }
  // --where alone: a scan in the order of key 1, exact or a prefix with *.
  ToolRun exact = Dorvik({"find", db_, "--where", "Phone=999999999999", "--columns", "Phone"});
  ASSERT_EQ(exact.code, 0) << exact.err;
  // The expected 100 are the contacts whose number is a multiple of 4, which carry twelve 9s.
  EXPECT_EQ(Numbers(exact).size(), 100u);
  ToolRun starts =
      Dorvik({"find", db_, "--where", "Phone=555-1*", "--columns", "Phone", "--no-header"});
  // A trailing * makes the value a prefix; every printed phone must start with it, and the count
  // must match the model.
  for (const std::string& phone : Lines(starts.out)) EXPECT_EQ(phone.substr(0, 5), "555-1");
  const auto phones_555_1 = std::count_if(contacts_.begin(), contacts_.end(), [](const Stored& c) {
    bool number = false;
    return tool::FieldText(tool::TableFields()[10], c.bytes, &number).rfind("555-1", 0) == 0;
  });
  EXPECT_EQ(Lines(starts.out).size(), static_cast<size_t>(phones_555_1));

  // Several --where: every one must hold, with or without a key.
  const auto both = std::count_if(contacts_.begin(), contacts_.end(), [](const Stored& c) {
    bool number = false;
    return tool::FieldText(tool::TableFields()[10], c.bytes, &number).rfind("555-1", 0) == 0 &&
           tool::FieldText(tool::TableFields()[*tool::FieldIndex("Ssn")], c.bytes, &number) == "-3";
  });
  // The model must find some contacts, so the checks below are not met by empty output.
  ASSERT_GT(both, 0);
  ToolRun two = Dorvik({"find", db_, "--where", "Phone=555-1*", "--where", "ssn=-3", "--columns",
                        "Phone,Ssn", "--no-header"});
  ASSERT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(Lines(two.out).size(), static_cast<size_t>(both));
  for (const std::string& row : Lines(two.out)) EXPECT_EQ(row.substr(0, 5), "555-1") << row;
  // The part from the first comma on is the Ssn column, which must be exactly ",-3".
  for (const std::string& row : Lines(two.out)) EXPECT_EQ(row.substr(row.find(',')), ",-3") << row;
  ToolRun with_key = Dorvik({"find", db_, "--key", "1", "", "--where", "Phone=555-1*", "--where",
                             "Ssn=-3", "--columns", "Phone,Ssn", "--no-header"});
  // With key 1 and an empty prefix, the lines and their order must equal the scan without a key.
  EXPECT_EQ(with_key.out, two.out);
  // Conditions that no record meets give no rows but still exit 0.
  ToolRun none = Dorvik({"find", db_, "--where", "Ssn=-3", "--where", "Ssn=-4"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(Numbers(none).size(), 0u);

  // Each is a usage error with exit 2. The cases are: no search, --key without a prefix, key
  // number 9, a cut escape, an unknown field, a --where without '=', an unknown field after a
  // valid one, and a stray argument.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"find", db_},
        {"find", db_, "--key", "1"},
        {"find", db_, "--key", "9", "A"},
        {"find", db_, "--key", "1", "A\\x4"},
        {"find", db_, "--where", "Nothing=1"},
        {"find", db_, "--where", "Phone"},
        {"find", db_, "--where", "Ssn=1", "--where", "Nothing=1"},
        {"find", db_, "--where", "Phone=1", "extra"}}) {
    EXPECT_EQ(Dorvik(wrong).code, 2) << wrong.back();
  }
}

// For each text format the sequence is export, import into a new database, then export again. The
// second export must equal the first byte for byte, and check must accept the copy.
TEST_F(DorvikIoTest, ExportImportExportGivesTheSameBytesInEveryTextFormat) {
  Make(120);
  for (const char* format : {"csv", "jsonl", "json"}) {
    const std::string first = dir_ / (std::string("first.") + format);
    const std::string copy = dir_ / (std::string("COPY_") + format);
    ASSERT_EQ(Dorvik({"export", db_, "--format", format, "-o", first}).code, 0);
    ToolRun imported = Dorvik({"import", copy, first});
    ASSERT_EQ(imported.code, 0) << imported.err;
    ToolRun again = Dorvik({"export", copy, "--format", format});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, ReadWholeFile(first)) << format;
    ToolRun check = Dorvik({"check", copy});
    EXPECT_EQ(check.code, 0) << check.out;
  }
}

TEST_F(DorvikIoTest, TheSqliteExportHoldsEveryRowAndField) {
  Make(150);
  const std::string file = dir_ / "contacts.db";
  // The target first holds unrelated text, which the export must replace whole.
  WriteWholeFile(file, "an old file, replaced whole");
  ToolRun run = Dorvik({"export", db_, "--format", "sqlite", "-o", file});
  ASSERT_EQ(run.code, 0) << run.err;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT rowid, * FROM contacts ORDER BY rowid", -1, &select, nullptr),
      SQLITE_OK);
  const std::vector<tool::TableField>& fields = tool::TableFields();
  // One column per table field, plus rowid.
  ASSERT_EQ(sqlite3_column_count(select), static_cast<int>(fields.size()) + 1);
  // The rows are compared in reference order, which must also be their rowid order, since each
  // rowid must equal its reference.
  std::vector<Stored> by_reference = contacts_;
  std::sort(by_reference.begin(), by_reference.end(),
            [](const Stored& a, const Stored& b) { return a.reference < b.reference; });
  size_t row = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    ASSERT_LT(row, by_reference.size());
    const Stored& c = by_reference[row++];
    EXPECT_EQ(sqlite3_column_int64(select, 0), c.reference);
    for (size_t f = 0; f < fields.size(); ++f) {
      const int column = static_cast<int>(f) + 1;
      const tool::TableField& field = fields[f];
      EXPECT_EQ(sqlite3_column_name(select, column), std::string(field.name));
      // Bytes and Tail fields are blobs. Tail is everything past kContactFixedSize, and any other
      // bytes field is its slice from offset for size bytes.
      if (field.kind == tool::FieldKind::kBytes || field.kind == tool::FieldKind::kTail) {
        ASSERT_EQ(sqlite3_column_type(select, column), SQLITE_BLOB) << field.name;
        auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(select, column));
        std::vector<uint8_t> got(blob, blob + sqlite3_column_bytes(select, column));
        std::vector<uint8_t> want =
            field.kind == tool::FieldKind::kTail
                ? std::vector<uint8_t>(c.bytes.begin() + kContactFixedSize, c.bytes.end())
                : std::vector<uint8_t>(
                      c.bytes.begin() + static_cast<ptrdiff_t>(field.offset),
                      c.bytes.begin() + static_cast<ptrdiff_t>(field.offset + field.size));
        EXPECT_EQ(got, want) << field.name << " of " << c.reference;
      } else {
        bool number = false;
        const std::string want = tool::FieldText(field, c.bytes, &number);
        // FieldText's number flag decides the SQLite type. Numbers must be INTEGER with the same
        // decimal text, and everything else TEXT equal to the exported text.
        if (number) {
          ASSERT_EQ(sqlite3_column_type(select, column), SQLITE_INTEGER) << field.name;
          EXPECT_EQ(std::to_string(sqlite3_column_int64(select, column)), want) << field.name;
        } else {
          ASSERT_EQ(sqlite3_column_type(select, column), SQLITE_TEXT) << field.name;
          EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(select, column)), want)
              << field.name << " of " << c.reference;
        }
      }
    }
  }
  EXPECT_EQ(row, contacts_.size());
  sqlite3_finalize(select);
  // An index for each key, the same statements as 'dorvik schema' prints.
  sqlite3_stmt* schema = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master ORDER BY rowid", -1, &schema, nullptr),
      SQLITE_OK);
  std::string statements;
  // Each statement is given ";" and a newline, the form that "dorvik schema" prints.
  while (sqlite3_step(schema) == SQLITE_ROW) {
    statements +=
        reinterpret_cast<const char*>(sqlite3_column_text(schema, 0)) + std::string(";\n");
  }
  sqlite3_finalize(schema);
  sqlite3_close(db);
  EXPECT_EQ(statements, Dorvik({"schema", db_}).out);
  EXPECT_NE(statements.find("CREATE INDEX contacts_key" + std::to_string(KeyCount())),
            std::string::npos);

  // Names from the user are quoted identifiers, never SQL; rowid's names are refused.
  ToolRun renamed =
      Dorvik({"export", db_, "--format", "sqlite", "-o", file, "--columns", "KeyText1,Phone",
              "--rename", "KeyText1=x\"); DROP TABLE contacts; --"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT count(\"x\"\"); DROP TABLE contacts; --\") FROM contacts", -1,
                         &count, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(count, 0), static_cast<int64_t>(contacts_.size()));
  sqlite3_finalize(count);
  sqlite3_close(db);
  // The file from the last good export must survive each refusal below unchanged. The refused
  // exports are a rename to ROWID, sqlite with no -o, -o -, and /dev/null, each with exit 2.
  const std::string before = ReadWholeFile(file);
  EXPECT_EQ(
      Dorvik({"export", db_, "--format", "sqlite", "-o", file, "--rename", "Phone=ROWID"}).code, 2);
  EXPECT_EQ(Dorvik({"export", db_, "--format", "sqlite"}).code, 2);
  EXPECT_EQ(Dorvik({"export", db_, "--format", "sqlite", "-o", "-"}).code, 2);
  EXPECT_EQ(Dorvik({"export", db_, "--format", "sqlite", "-o", "/dev/null"}).code, 2);
  EXPECT_EQ(ReadWholeFile(file), before);
}

TEST_F(DorvikIoTest, ExportOptionsChooseNameAndCutTheOutput) {
  Make(30);
  // Column names match without regard to case ("phone" prints as "Phone"). The output is renamed,
  // joined by ";" and cut to 3 rows: a header and 3 lines make 4.
  ToolRun run = Dorvik({"export", db_, "--columns", "phone,Text1", "--rename", "Text1=Number",
                        "--delimiter", ";", "--limit", "3"});
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Phone;Number");
  ToolRun tabs = Dorvik({"export", db_, "--columns", "KeyText3", "--delimiter", "tab",
                         "--no-header", "--limit", "1000"});
  EXPECT_EQ(Lines(tabs.out).size(), 30u);
  // A value holding the delimiter or a quote is quoted.
  EXPECT_NE(tabs.out.find("\"Firm \"\""), std::string::npos);
  // "-o -" is standard output, never a file called "-".
  ToolRun dash = Dorvik({"export", db_, "--columns", "KeyText3", "--delimiter", "tab",
                         "--no-header", "--limit", "1000", "-o", "-"});
  EXPECT_EQ(dash.code, 0) << dash.err;
  EXPECT_EQ(dash.out, tabs.out);
  // A limit of 0 still writes the brackets of an empty JSON array.
  ToolRun array = Dorvik({"export", db_, "--format", "json", "--limit", "0"});
  EXPECT_EQ(array.out, "[\n]\n");
  // Each refused combination must exit 2 and write nothing to standard output. The cases are:
  // unknown or repeated columns, a rename onto a taken or empty name, a rename of an unselected
  // column, a quote or two-character delimiter, CSV-only options with json, a bad limit, and an
  // unknown format.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"--columns", "Text1,Nothing"},
        {"--columns", "Text1,text1"},
        {"--rename", "Text1=Phone"},
        {"--rename", "Text1"},
        {"--rename", "Text1="},
        {"--columns", "Phone", "--rename", "Text1=A"},
        {"--delimiter", "\""},
        {"--delimiter", "ab"},
        {"--format", "json", "--delimiter", ";"},
        {"--format", "json", "--no-header"},
        {"--limit", "-1"},
        {"--limit", "x"},
        {"--format", "xml"}}) {
    std::vector<std::string> args = {"export", db_};
    args.insert(args.end(), wrong.begin(), wrong.end());
    ToolRun refused = Dorvik(args);
    EXPECT_EQ(refused.code, 2) << wrong[0] << " " << wrong.back();
    EXPECT_EQ(refused.out, "") << wrong.back();
  }
}

TEST_F(DorvikIoTest, ImportRefusesBadRowsWithTheirLinesAndWritesTheOthers) {
  // Eight columns; every bad row is measured against this count.
  const std::string header = "KeyText1,KeyText2,Date1,Ssn,Block1,Flags,Tail,TailLength\n";
  const std::string good = "Ådne,Zoë,1999-12-31,-5,,YN,1a1a,2\n";
  struct Bad {
    std::string row;
    std::string reason;
  };
  // Bad row i sits on line i + 3, after the header and the first good row. Each reason is the
  // start of the expected message.
  const std::vector<Bad> bad = {
      {std::string(26, 'x') + ",,,,,,,\n", "KeyText1: 26 characters, at most 25"},
      {"中,,,,,,,\n", "KeyText1: "},
      {"a,,2001-02-29,,,,,\n", "Date1: '2001-02-29' is not a date"},
      {"a,,2079-06-07,,,,,\n", "Date1: '2079-06-07' is not a date"},
      {"a,,,12x,,,,\n", "Ssn: '12x' is not a whole number"},
      {"a,,,,2020,,,\n", "Block1: not 40 hexadecimal digits"},
      {"a,,,,,TOOLONG,,\n", "Flags: 7 characters, at most 5"},
      {"a,,,,,,1a,3\n", "TailLength: 3, but the tail holds 1 bytes"},
      {"a,b\n", "2 values where the header has 8"},
  };
  std::string csv = header + good;
  for (const Bad& b : bad) csv += b.row;
  csv += good;
  const std::string file = dir_ / "in.csv";
  WriteWholeFile(file, csv);

  // Refused rows make the exit code 1, and a dry run creates no data file.
  ToolRun dry = Dorvik({"import", db_, file, "--dry-run"});
  EXPECT_EQ(dry.code, 1);
  EXPECT_FALSE(std::filesystem::exists(db_ + ".DAT")) << "a dry run makes nothing";

  ToolRun run = Dorvik({"import", db_, file});
  EXPECT_EQ(run.code, 1);
  std::vector<std::string> messages = Lines(run.err);
  for (size_t i = 0; i < bad.size(); ++i) {
    const std::string expected =
        "dorvik: " + file + ":" + std::to_string(i + 3) + ": " + bad[i].reason;
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.rfind(expected, 0) == 0; }))
        << expected << "\n"
        << run.err;
  }
  // Both outputs are cut where the dry run's summary begins, and the reports before that point
  // must be identical.
  EXPECT_EQ(dry.err.substr(0, dry.err.find("dorvik: 2 contacts")),
            run.err.substr(0, dry.err.find("dorvik: 2 contacts")));
  ToolRun exported =
      Dorvik({"export", db_, "--columns", "KeyText1,Date1,Ssn,Flags,Tail", "--no-header"});
  // Both good rows are written. Flags is padded to five characters with spaces, and the two-byte
  // tail reads back as 1a1a.
  EXPECT_EQ(exported.out, "Ådne,1999-12-31,-5,YN   ,1a1a\nÅdne,1999-12-31,-5,YN   ,1a1a\n");
  EXPECT_EQ(Dorvik({"check", db_}).code, 0);

  // A column no field has refuses the whole file; so does a broken quoted value. JSON
  // lines are refused one by one.
  const std::string before = ReadWholeFile(db_ + ".DAT");
  WriteWholeFile(file, "KeyText1,Nickname\nA,B\n");
  ToolRun unknown = Dorvik({"import", db_, file});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find(file + ":1: unknown column 'Nickname'"), std::string::npos)
      << unknown.err;
  // A file that is no CSV at all (a spreadsheet given by mistake): its header's bytes are
  // shown escaped and cut, not written to the terminal.
  WriteWholeFile(file, std::string("PK\x03\x04\x14\x00\x06\x00", 8) + std::string(200, 'z') + "\n");
  ToolRun binary = Dorvik({"import", db_, file});
  EXPECT_EQ(binary.code, 1);
  EXPECT_NE(binary.err.find(":1: unknown column 'PK\\x03\\x04\\x14\\x00\\x06\\x00zzzz"),
            std::string::npos)
      << binary.err;
  EXPECT_NE(binary.err.find("zzz...'"), std::string::npos) << binary.err;
  // A quoted value that never closes refuses the whole named file.
  WriteWholeFile(file, "KeyText1\n\"A\n");
  EXPECT_EQ(Dorvik({"import", db_, file}).code, 1);
  const std::string json = dir_ / "in.jsonl";
  // Four JSON lines, each refused on its own line: an unknown column, an unfinished string, a
  // column given twice, and a fraction for Ssn.
  WriteWholeFile(json,
                 "{\"KeyText1\":\"A\",\"Nickname\":\"B\"}\n{\"KeyText1\":\"A\n"
                 "{\"KeyText1\":\"A\",\"KeyText1\":\"B\"}\n{\"Ssn\":1.5}\n");
  ToolRun from_json = Dorvik({"import", db_, json});
  EXPECT_EQ(from_json.code, 1);
  for (const char* where :
       {":1: unknown column 'Nickname'", ":2: not JSON", ":3: the column", ":4: Ssn: '1.5'"}) {
    EXPECT_NE(from_json.err.find(json + where), std::string::npos) << where << "\n"
                                                                   << from_json.err;
  }
  EXPECT_EQ(ReadWholeFile(db_ + ".DAT"), before) << "no row of those files was written";

  // What is not a contact database is never written; the file read from is no target.
  const std::string text = dir_ / "NOTES";
  // An existing data file that holds text is refused with exit 2 and left byte for byte. So are
  // the database's own data file given as input, and a missing input.
  WriteWholeFile(text + ".DAT", "not a database at all\n");
  WriteWholeFile(file, header + good);
  EXPECT_EQ(Dorvik({"import", text, file}).code, 2);
  EXPECT_EQ(ReadWholeFile(text + ".DAT"), "not a database at all\n");
  EXPECT_EQ(Dorvik({"import", db_, db_ + ".DAT"}).code, 2);
  EXPECT_EQ(Dorvik({"import", db_, dir_ / "missing.csv"}).code, 2);
}

// Rows sent through a pipe whose writer stays open (a person typing, a slow producer) are
// imported as they come, not when 64 KiB have gathered; Ctrl-C (SIGINT) while the import
// waits for more ends it at once, the database closed properly with those rows.
TEST_F(DorvikIoTest, AnImportFromAPipeTakesRowsAsTheyComeAndStopsOnCtrlC) {
  int rows[2];
  // The child reads the read end as standard input; the parent keeps the write end open.
  ASSERT_EQ(::pipe(rows), 0);
  const std::string database = dir_ / "TYPED";
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(rows[0], STDIN_FILENO);
    ::close(rows[0]);
    ::close(rows[1]);
    // Standard error is discarded, and -q is passed as well, so the child's output cannot block
    // the test.
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    static_cast<void>(quiet);
    ::execl(DORVIK_TOOL_PATH, "dorvik", "import", database.c_str(), "-", "-q",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(rows[0]);
  const std::string typed = "KeyText1,KeyText2\nAdams,Ann\nBerg,Bo\n";
  // Only a header and two rows are written, and the pipe stays open, so the tool is still waiting
  // for more when the rows must arrive.
  ASSERT_EQ(::write(rows[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // The two rows reach the database while the pipe stays open.
  const uintmax_t two = 3 * static_cast<uintmax_t>(kContactSectionLength);
  bool arrived = false;
  for (int waited = 0; !arrived && waited < 30000; waited += 10) {
    std::error_code error;
    arrived = std::filesystem::file_size(database + ".DAT", error) >= two && !error;
    if (!arrived) ::usleep(10000);
  }
  EXPECT_TRUE(arrived) << "rows wait for more input";
  ::usleep(100000);
  ::kill(child, SIGINT);
  int status = 0;
  bool ended = false;
  for (int waited = 0; !ended && waited < 5000; waited += 10) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) ::usleep(10000);
  }
  ::close(rows[1]);
  if (!ended) ::waitpid(child, &status, 0);
  EXPECT_TRUE(ended) << "Ctrl-C did not end the wait for input";
  // The exit status must be 128 + SIGINT, the number shells use for a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
  ToolRun check = Dorvik({"check", database});
  EXPECT_EQ(check.code, 0) << check.err;
  // The check must find the database sound with exactly the two typed rows.
  EXPECT_NE(check.err.find("sound, 2 records"), std::string::npos) << check.err;
}

TEST_F(DorvikIoTest, AnImportKilledHalfWayLeavesWholeContactsOnly) {
  Make(1);
  std::string csv = "KeyText1,KeyText2,Ssn\n";
  // The names follow i × 31 mod 8000. That is a permutation of 0 to 7999, because 31 and 8000
  // share no factor, so the rows do not arrive in name order.
  for (int i = 0; i < 8000; ++i) {
    csv += "Name" + std::to_string(i * 31 % 8000) + ",First," + std::to_string(i) + "\n";
  }
  const std::string file = dir_ / "many.csv";
  WriteWholeFile(file, csv);
  // SIGKILL ends the import with no chance to act. SIGTERM must end it with exit 128 + SIGTERM.
  for (int signal : {SIGKILL, SIGTERM}) {
    pid_t child = ::fork();
    if (child == 0) {
      std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
      static_cast<void>(quiet);
      ::execl(DORVIK_TOOL_PATH, "dorvik", "import", db_.c_str(), file.c_str(), "-q",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Stopped once the data file has grown by some contacts (not after a time: a loaded
    // machine may not have begun by then), or when it ends first.
    const uintmax_t start_size = std::filesystem::file_size(db_ + ".DAT");
    int status = 0;
    bool ended = false;
    for (int waited = 0; !ended && waited < 60000; waited += 5) {
      std::error_code error;
      const uintmax_t size = std::filesystem::file_size(db_ + ".DAT", error);
      // Polling stops once the data file has grown by 40 × 384 bytes, or when the child has
      // already exited.
      if (!error && size >= start_size + 40 * 384) break;
      ended = ::waitpid(child, &status, WNOHANG) == child;
      ::usleep(5000);
    }
    // The signal is sent only to a child still running, then it is reaped.
    if (!ended) {
      ::kill(child, signal);
      ::waitpid(child, &status, 0);
    }
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    }
    // The next program that opens the database rolls back a contact half added.
    WriteWholeFile(dir_ / "none.csv", "KeyText1\n");
    // A header-only CSV makes the import open the database without adding anything. The run must
    // succeed before the data is checked.
    ASSERT_EQ(Dorvik({"import", db_, dir_ / "none.csv"}).code, 0);
    ToolRun check = Dorvik({"check", db_});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    ToolRun count = Dorvik({"count", db_});
    // The count is read from the "records: N" line.
    const int records = std::stoi(count.out.substr(count.out.find(": ") + 2));
    // More than the one record from Make(1) shows the import had started; fewer than 8001 shows it
    // was stopped.
    EXPECT_GT(records, 1) << "the import had begun";
    EXPECT_LT(records, 8001) << "the import was cut before its end";
  }
}

TEST_F(DorvikIoTest, ImportReadsStandardInputAndOtherDelimiters) {
  Make(90);
  // Each import below must give a database whose default export equals this one.
  const std::string original = Dorvik({"export", db_}).out;
  const std::string semicolons = dir_ / "semi.csv";
  ASSERT_EQ(Dorvik({"export", db_, "--delimiter", ";", "-o", semicolons}).code, 0);
  const std::string tabs = dir_ / "tabs.csv";
  ASSERT_EQ(Dorvik({"export", db_, "--delimiter", "tab", "-o", tabs}).code, 0);
  // A pipe (read once, row by row) and a redirected file (read twice) give the same
  // database as the file named.
  struct Way {
    std::string input;
    bool pipe;
    std::string delimiter;
  };
  int n = 0;
  // The delimiter is given as the word "tab" in one case and as the escape \t in the other, and
  // both must be accepted.
  for (const Way& way : {Way{semicolons, true, ";"}, Way{semicolons, false, ";"},
                         Way{tabs, true, "tab"}, Way{tabs, false, "\\t"}}) {
    const std::string copy = dir_ / ("COPY" + std::to_string(n++));
    ToolRun run =
        DorvikReading(way.input, way.pipe, {"import", copy, "-", "--delimiter", way.delimiter});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Dorvik({"export", copy}).out, original) << way.input << " " << way.pipe;
  }
  // The delimiter is that of the text: a comma file read with ';' is one column per row.
  const std::string commas = dir_ / "commas.csv";
  WriteWholeFile(commas, "KeyText1,Ssn\nA,1\n");
  // With ";" the whole header line is one column name, so no row can be placed and the import
  // exits 1.
  ToolRun wrong = Dorvik({"import", dir_ / "WRONG", commas, "--delimiter", ";"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find(commas + ":1: unknown column 'KeyText1,Ssn' in the header"),
            std::string::npos)
      << wrong.err;
  // Bad delimiter options are usage errors with exit 2, and none of these runs creates the
  // database.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--delimiter", "ab"},
                                              {"--delimiter", "\""},
                                              {"--format", "json", "--delimiter", ";"}}) {
    std::vector<std::string> args = {"import", dir_ / "WRONG", commas};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(Dorvik(args).code, 2) << bad.back();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "WRONG.DAT"));

  // Refused rows from a pipe are reported with their lines as from a file; rows before a
  // value whose quote never closes stay imported from a pipe, where a file is not
  // imported at all. A dry run from a pipe makes nothing.
  const std::string mixed = dir_ / "mixed.csv";
  WriteWholeFile(mixed, "KeyText1,Ssn\nA,1\nB,x\n\nC,3\nD,\"4\nE,5\n");
  ToolRun dry = DorvikReading(mixed, true, {"import", dir_ / "PIPED", "-", "--dry-run"});
  EXPECT_EQ(dry.code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "PIPED.DAT"));
  ToolRun piped = DorvikReading(mixed, true, {"import", dir_ / "PIPED", "-"});
  EXPECT_EQ(piped.code, 1);
  for (const char* message :
       {"standard input:3: Ssn: 'x' is not a whole number",
        "standard input:6: a quoted value that begins on line 6 has no closing quote",
        "2 contacts imported"}) {
    EXPECT_NE(piped.err.find(message), std::string::npos) << message << "\n" << piped.err;
    // The dry run reports the same rows, and imports nothing.
    const bool reported_by_dry_run = std::string(message).rfind("standard input", 0) == 0;
    EXPECT_EQ(dry.err.find(message) != std::string::npos, reported_by_dry_run) << message << "\n"
                                                                               << dry.err;
  }
  EXPECT_EQ(Dorvik({"export", dir_ / "PIPED", "--columns", "KeyText1,Ssn", "--no-header"}).out,
            "A,1\nC,3\n");
  // Given as a named file, the same text refuses every row and creates no database.
  ToolRun named = Dorvik({"import", dir_ / "NAMED", mixed});
  EXPECT_EQ(named.code, 1);
  EXPECT_NE(named.err.find(mixed + ":3: Ssn"), std::string::npos) << named.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "NAMED.DAT")) << named.err;
  // A JSON array that breaks off: the same.
  const std::string array = dir_ / "array.json";
  WriteWholeFile(array, "[{\"KeyText1\":\"A\"},\n{\"KeyText1\":\"B\"}\n{\"KeyText1\":\"C\"}]\n");
  ToolRun from_array = DorvikReading(array, true, {"import", dir_ / "ARRAY", "-"});
  EXPECT_EQ(from_array.code, 1);
  EXPECT_NE(from_array.err.find("standard input:3: not JSON: ',' or ']' was expected"),
            std::string::npos)
      << from_array.err;
  EXPECT_EQ(Dorvik({"export", dir_ / "ARRAY", "--columns", "KeyText1", "--no-header"}).out,
            "A\nB\n");
  EXPECT_EQ(Dorvik({"import", dir_ / "ARRAY2", array}).code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ARRAY2.DAT"));
}

// A database or an input that cannot be used is refused with its cause, nothing made.
TEST_F(DorvikIoTest, AnImportThatCannotStartSaysWhy) {
  Make(3);
  const std::string csv = dir_ / "rows.csv";
  ASSERT_EQ(Dorvik({"export", db_, "-o", csv}).code, 0);
  // A directory stands where the data file would be, another is given as the input, and ro holds
  // read-only copies of a real database.
  std::filesystem::create_directory(dir_ / "FOLDER.DAT");
  std::filesystem::create_directory(dir_ / "input");
  std::filesystem::create_directory(dir_ / "ro");
  for (const char* extension : {".DAT", ".IX"}) {
    const std::string copy = dir_ / "ro/C" + extension;
    std::filesystem::copy_file(db_ + extension, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read);
  }
  // The read-only data file must be unchanged after its refused import.
  const std::string ro_data = ReadWholeFile(dir_ / "ro/C.DAT");
  struct Case {
    std::string database, input, says;
  } cases[] = {
      {dir_ / "FOLDER", csv, "FOLDER.DAT: is a directory"},
      {dir_ / "ro/C", csv, "ro/C.DAT: permission denied"},
      {dir_ / "NEW", dir_ / "input", "input: it is a directory"},
  };
  for (const Case& c : cases) {
    ToolRun run = Dorvik({"import", c.database, c.input});
    EXPECT_EQ(run.code, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // The refused input leaves no new database behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "NEW.DAT"));
  EXPECT_EQ(ReadWholeFile(dir_ / "ro/C.DAT"), ro_data);
}

TEST_F(DorvikIoTest, AKeyWithoutDuplicatesRefusesTheSecondContactWithItsLine) {
  // A database whose key 3 (the postal code) takes no duplicates.
  KeyTable keys = ContactKeyTable();
  // Entry 2 of the table is key 3, the postal code.
  keys[2].duplicates = 0;
  RecordStore* store = nullptr;
  MakeStore(store, db_, kContactSectionLength, KeyCount(), keys);
  ASSERT_TRUE(StoreOk) << StoreError;
  CloseStore(store);
  const std::string file = dir_ / "postal.csv";
  WriteWholeFile(file, "KeyText1,PostalCode\nA,1000\nB,2000\nC,1000\nD,3000\n");
  ToolRun run = Dorvik({"import", db_, file});
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find(file + ":4: a key that takes no duplicates"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("3 contacts imported"), std::string::npos) << run.err;
  EXPECT_EQ(Dorvik({"export", db_, "--columns", "KeyText1", "--no-header"}).out, "A\nB\nD\n");
  ToolRun check = Dorvik({"check", db_});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
}

// The most memory the process ever held (its peak resident set, in KiB).
long PeakMemoryOf(const std::vector<std::string>& args) {
  // The child discards its standard error and runs the tool with these arguments; the parent waits
  // for it with wait4 to get its resource use.
  pid_t child = ::fork();
  if (child == 0) {
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    static_cast<void>(quiet);
    // Freed memory goes back at once: AddressSanitizer's quarantine would otherwise hold
    // every row ever read.
    ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0", 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(DORVIK_TOOL_PATH, argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  // A dry run of valid rows must exit 0, so a failed run cannot pass for a small peak.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return usage.ru_maxrss;
}

TEST_F(DorvikIoTest, AnImportHoldsOneRowAtATimeWhateverTheSizeOfItsFile) {
  // The rows are checked as an import checks them before it writes (a dry run): a file a
  // hundred times longer takes no more memory.
  auto write_rows = [&](const std::string& name, int rows) {
    std::string csv = "KeyText1,KeyText2,KeyText3,PostalCode,Phone,Date1,Ssn,Tail\n";
    for (int i = 0; i < rows; ++i) {
      // Each row fills eight columns. Dates run from 1999-01-01 to 1999-01-09, and firms repeat
      // every 300 rows.
      csv += "Name" + std::to_string(i) + ",First,Firm " + std::to_string(i % 300) +
             ",12345,555-0100,1999-01-0" + std::to_string(1 + i % 9) + "," + std::to_string(i) +
             "," + std::string(200, 'a') + "\n";
    }
    WriteWholeFile(name, csv);
  };
  const std::string small = dir_ / "small.csv";
  const std::string large = dir_ / "large.csv";
  write_rows(small, 1000);
  write_rows(large, 100000);  // 27 MB of rows, 480 bytes each once checked
  const long small_peak = PeakMemoryOf({"dorvik", "import", db_, small, "--dry-run"});
  const long large_peak = PeakMemoryOf({"dorvik", "import", db_, large, "--dry-run"});
  // The hundredfold larger file may raise the peak by less than 16 MiB.
  EXPECT_LT(large_peak - small_peak, 16 * 1024) << small_peak << " KiB, then " << large_peak;
}

}  // namespace
}  // namespace dorvik
