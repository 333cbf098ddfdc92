/*
 * Builds a NUBRIX source database from a CSV file and prints one back as CSV. The database is a
 * .DAT file of fixed-size records and an .IXN file of B-tree index pages. RunNubrix reads the
 * command line and calls Make or Dump. Make refuses existing names, reads and parses the CSV, and
 * converts every row with BuildRecords before anything is written. It then lays out the records
 * with chained free records among them, sorts the keys, builds the pages with BuildPages at a
 * height chosen by TreeCapacity, and writes both files, removing what it created if a write fails.
 * Dump opens the database read-only through the source library, sets a fatal hook that halts with
 * kNubrixDamaged, and prints each record through FieldText.
 */
#include "tools/nubrix.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "apps/common/doors.h"
#include "platform/ascii.h"
#include "platform/bytes.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/program_output.h"
#include "source/format.h"
#include "source/keyfile.h"
#include "source/source_database.h"
#include "source/status.h"
#include "tools/cp437.h"
#include "tools/csv.h"

namespace dorvik {
namespace {

using platform::Os;

// The table holds one column per record text field, with Flags last. A column index below
// kSourceFieldCount is therefore also an index into kSourceFields.
static_assert(sizeof(kNubrixColumns) / sizeof(kNubrixColumns[0]) == kNubrixColumnCount);
static_assert(kNubrixColumnCount == kSourceFieldCount + 1 &&
              kNubrixFlagsColumn == kSourceFieldCount);
// The text columns are the record's text fields, in order.
constexpr bool ColumnsMatchFields() {
  // Each text column must use the same offset and capacity as its record field, so BuildRecords
  // writes exactly where the reader looks.
  for (int i = 0; i < kSourceFieldCount; ++i) {
    if (kNubrixColumns[i].offset != kSourceFields[i].offset ||
        kNubrixColumns[i].capacity != kSourceFields[i].capacity) {
      return false;
    }
  }
  // Flags holds one character per flag slot, so BuildRecords can index kSourceFlagOffsets by the
  // character's position in the value.
  return kNubrixColumns[kNubrixFlagsColumn].capacity == kSourceFlagCount;
}
static_assert(ColumnsMatchFields());

// Problems past this count are only counted, not printed.
constexpr int kListedProblems = 20;
// WriteFile hands bytes to Os().Write in pieces of at most this size. For example, a 150000-byte
// file goes as 65536, 65536 and 18928.
constexpr uint32_t kWritePiece = 65536;

// The help parts are macros so that one command's text can be shared between the full help and
// that command's help by string-literal concatenation.
#define NUBRIX_MAKE_HELP                                                                   \
  "  nubrix make [--page-items N] [--free N] NAME FILE.csv\n"                              \
  "      Writes NAME.DAT and NAME.IXN from a CSV file (UTF-8). The first row names the\n"  \
  "      columns, among: Text1 (15), KeyText1 (25), KeyText2 (25), KeyText3 (40),\n"       \
  "      Text2 (35), Text3 (35), Text4 (25), Text5 (2), PostalCode (9), Phone (10),\n"     \
  "      Text6 (4), Flags (5 single characters); the numbers are the most characters a\n"  \
  "      value may have. Missing columns stay empty. The index key is KeyText1 in upper\n" \
  "      case. Text is stored in code page 437. Nothing is written when a value is too\n"  \
  "      long or has a character code page 437 lacks, and an existing database is\n"       \
  "      never replaced.\n"                                                                \
  "      --page-items N  at most N items per index page (2 to 60, default 60), which\n"    \
  "                      makes deeper index trees from few records\n"                      \
  "      --free N        also writes N deleted records, spread over the data file\n"
#define NUBRIX_DUMP_HELP                                                                 \
  "  nubrix dump NAME\n"                                                                 \
  "      Prints the records in index order as CSV, with every column. The database is\n" \
  "      read through the converter's reader, opened read-only: a dump never changes\n"  \
  "      its input, and files without write permission can be dumped. A damaged\n"       \
  "      database ends in the report file LKFATAL.ERR in the current directory.\n"
#define NUBRIX_HELP_END                                                               \
  "\n"                                                                                \
  "NAME may be given with the extension .DAT or .IXN.\n"                              \
  "Exit codes: 0 done; 1 wrong use; 2 bad CSV, a database that exists or cannot be\n" \
  "opened, or a failed write (of the files or of standard output); 3 a damaged\n"     \
  "database (see LKFATAL.ERR).\n"

const char kHelp[] =
    "nubrix - writes and reads NUBRIX source databases (NAME.DAT and NAME.IXN)\n"
    "\n" NUBRIX_MAKE_HELP NUBRIX_DUMP_HELP
    "  nubrix --help | -h | --version\n"
    "      Shows this text, or the version.\n"
    "  nubrix COMMAND --help\n"
    "      Shows the part of this text about the command.\n" NUBRIX_HELP_END;
const char kMakeHelp[] = NUBRIX_MAKE_HELP NUBRIX_HELP_END;
const char kDumpHelp[] = NUBRIX_DUMP_HELP NUBRIX_HELP_END;

// A line of data or of the result on standard output; a line that cannot be written ends
// the program (platform/program_output.h): a dump cut short never looks complete.
void Say(const std::string& line) {
  platform::Output(line + "\n");
}

// A message on the error stream, "nubrix: " in front.
void Error(const std::string& text) {
  platform::ErrorLine(text);
}

// Prints the problem and a hint, then returns exit code 1, so callers can write return
// WrongUse(...).
int WrongUse(const std::string& problem) {
  Error(problem);
  Error("try 'nubrix --help'");
  return kNubrixWrongUse;
}

// NAME without a .DAT or .IXN extension.
std::string DatabaseName(std::string name) {
  // The extension is compared without regard to case.
  auto ends_no_case = [&](std::string_view ext) {
    return name.size() >= ext.size() &&
           platform::AsciiEqualNoCase(std::string_view(name).substr(name.size() - ext.size()), ext);
  };
  // Only one extension is removed. "db.dat" gives "db" and "X.DAT.IXN" gives "X.DAT", while ".DAT"
  // alone gives an empty name, which RunNubrix rejects.
  if (ends_no_case(".DAT") || ends_no_case(".IXN")) name.resize(name.size() - 4);
  return name;
}

// A name whose attributes can be read counts as existing; any error code, not only file-not-found,
// counts as absent.
bool Exists(const std::string& name) {
  uint16_t attributes = 0;
  return Os().GetAttributes(name, &attributes) == platform::kDosOk;
}

// Appends 64 KiB reads until one returns zero bytes. *code ends with the first failing DOS code,
// and a close failure is reported only when every read succeeded.
bool ReadWhole(const std::string& name, std::string* text, uint16_t* code) {
  platform::Handle handle = platform::kNoHandle;
  *code = Os().OpenReadOnly(name, &handle);
  if (*code != platform::kDosOk) return false;
  text->clear();
  char buffer[65536];
  while (true) {
    uint32_t got = 0;
    *code = Os().Read(handle, buffer, sizeof buffer, &got);
    if (*code != platform::kDosOk) break;
    if (got == 0) break;
    text->append(buffer, got);
  }
  uint16_t close_code = Os().Close(handle);
  // A read error is kept over the close error that follows it.
  if (*code == platform::kDosOk) *code = close_code;
  return *code == platform::kDosOk;
}

// --- make

struct MakeOptions {
  // Defaults to the format's largest page, the 60 that --page-items allows at most.
  int page_items = kSourcePageItems;
  int free_records = 0;
};

// One index item: key is the upper-cased code page 437 KeyText1, cut to the key length, and
// reference is the item's record number in the data file.
struct Entry {
  std::string key;
  int32_t reference;
};

using Record = std::array<uint8_t, kSourceRecordSize>;
using PageImage = std::array<uint8_t, SourcePageSize(kSourceKeyLength)>;

// Checks and converts the rows; false after listing the problems.
bool BuildRecords(const std::string& csv_name, const std::vector<CsvRow>& rows,
                  std::vector<Record>* records, std::vector<std::string>* keys) {
  std::vector<std::string> problems;
  // Make calls this only after checking that rows is not empty, so rows[0] is the header.
  const CsvRow& header = rows[0];
  // Unknown names are pushed as -1 so that positions stay in line with the CSV columns.
  std::vector<int> column_of;  // CSV column -> kNubrixColumns index
  for (size_t c = 0; c < header.values.size(); ++c) {
    const std::string& name = header.values[c];
    int found = -1;
    // Names match without regard to case, so "keytext1" is KeyText1 and "Keytext1,KEYTEXT1" is
    // reported as named twice.
    for (int k = 0; k < kNubrixColumnCount; ++k) {
      if (platform::AsciiEqualNoCase(name, kNubrixColumns[k].name)) {
        found = k;
      }
    }
    if (found < 0) {
      std::string known;
      for (const NubrixColumn& column : kNubrixColumns) {
        known += known.empty() ? "" : ", ";
        known += column.name;
      }
      problems.push_back("header, column " + std::to_string(c + 1) + ": \"" + name +
                         "\" is not a column name (" + known + ")");
    } else if (std::find(column_of.begin(), column_of.end(), found) != column_of.end()) {
      problems.push_back("header: column " + std::string(kNubrixColumns[found].name) +
                         " is named twice");
    }
    column_of.push_back(found);
  }
  size_t column_problems = problems.size();
  // Rows are checked only when the header is clean, because column_of may hold -1 otherwise.
  for (size_t r = 1; r < rows.size() && column_problems == 0; ++r) {
    const CsvRow& row = rows[r];
    std::string where = "row " + std::to_string(r) + " (line " + std::to_string(row.line) + ")";
    // A row with the wrong number of values is reported once and its values are not checked.
    if (row.values.size() != header.values.size()) {
      problems.push_back(where + ": " + std::to_string(row.values.size()) +
                         " values, the header names " + std::to_string(header.values.size()));
      continue;
    }
    Record record{};
    // Every flag starts as a space with a zero length byte, so columns missing from the CSV leave
    // blank flags.
    for (int f = 0; f < kSourceFlagCount; ++f) record[kSourceFlagOffsets[f]] = ' ';
    std::string key;
    for (size_t c = 0; c < row.values.size(); ++c) {
      const NubrixColumn& column = kNubrixColumns[column_of[c]];
      std::string bytes;
      std::string problem;
      if (!Utf8ToCp437(row.values[c], &bytes, &problem)) {
        problems.push_back(where + ", column " + column.name + ": \"" + row.values[c] + "\" " +
                           problem);
        continue;
      }
      // The capacity counts code page 437 bytes, after conversion, so a non-ASCII character the
      // code page has counts as one.
      if (bytes.size() > static_cast<size_t>(column.capacity)) {
        problems.push_back(where + ", column " + column.name + ": \"" + row.values[c] + "\" has " +
                           std::to_string(bytes.size()) + " characters, the field holds " +
                           std::to_string(column.capacity));
        continue;
      }
      if (column_of[c] == kNubrixFlagsColumn) {
        // Each flag is a pair: a length byte (1) and the character.
        for (size_t f = 0; f < bytes.size(); ++f) {
          // Character f fills flag pair f. "YN" sets the first two pairs to length 1 and leaves
          // the other three as space with length 0.
          record[kSourceFlagOffsets[f] - 1] = 1;
          record[kSourceFlagOffsets[f]] = static_cast<uint8_t>(bytes[f]);
        }
      } else {
        // A text field is a length byte and then the bytes; the rest stays zero from Record{}.
        record[column.offset] = static_cast<uint8_t>(bytes.size());
        std::memcpy(&record[column.offset + 1], bytes.data(), bytes.size());
      }
      // The key is taken from the converted bytes before upper-casing, which is applied once after
      // all columns are read.
      if (column_of[c] == kNubrixKeyColumn) key = bytes;
    }
    key = platform::AsciiUpper(key);
    // A KeyText1 longer than the index key is cut, so two values that differ only past that length
    // get equal keys.
    if (key.size() > kSourceKeyLength) key.resize(kSourceKeyLength);
    records->push_back(record);
    keys->push_back(key);
  }
  // All problems are gathered first, so one run reports every bad value rather than stopping at
  // the first.
  if (problems.empty()) return true;
  for (size_t i = 0; i < problems.size() && i < kListedProblems; ++i) {
    Error(csv_name + ": " + problems[i]);
  }
  if (problems.size() > kListedProblems) {
    Error("... and " + std::to_string(problems.size() - kListedProblems) + " more problems");
  }
  Error("nothing was written");
  return false;
}

// Items a tree of the given height can hold with page_items items per page.
int64_t TreeCapacity(int height, int page_items) {
  // A tree of height h with b items per page holds (b+1)^h − 1 items. With 60 items, height 1
  // holds 60 and height 2 holds 3720; with 2 items, height 8 holds 6560.
  int64_t capacity = 1;
  for (int h = 0; h < height; ++h) {
    capacity *= page_items + 1;
    // Stops growing past 2^40 so the product cannot overflow; the value is then already above any
    // entry count a caller compares it with.
    if (capacity > (int64_t{1} << 40)) break;
  }
  return capacity - 1;
}

// Builds a B-tree over entries[begin, end) of the given height, every leaf at the same
// depth and the items spread evenly; pages are numbered in the order they are begun
// (the root is page 1). Returns the page number.
int32_t BuildPages(const std::vector<Entry>& entries, size_t begin, size_t end, int height,
                   int page_items, std::vector<PageImage>* pages) {
  // The slot is reserved before recursing, so this page is numbered before its children and the
  // root is page 1. The image is built in a local copy and stored last, because the recursive
  // emplace_back calls can move the vector's elements.
  pages->emplace_back();
  size_t slot = pages->size() - 1;
  // The number is the slot plus one because page 0 of the index file is the header.
  auto number = static_cast<int32_t>(pages->size());
  PageImage page{};
  // Writes item i as its record number, the child page holding the larger keys, and the key's
  // length byte.
  auto put_item = [&](int i, const Entry& entry, int32_t child) {
    uint8_t* item =
        &page[kSourcePageHead + static_cast<size_t>(i) * SourceItemSize(kSourceKeyLength)];
    platform::PutInt32(item + kSourceItemReference, entry.reference);
    platform::PutInt32(item + kSourceItemChild, child);
    item[kSourceItemKey] = static_cast<uint8_t>(entry.key.size());
    // The key follows its length byte, with no terminator.
    std::copy(entry.key.begin(), entry.key.end(), item + kSourceItemKey + 1);
  };
  size_t count = end - begin;
  // A leaf's items have child 0, and its left child stays 0 from PageImage{}.
  if (height == 1) {
    page[kSourcePageItemCount] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) put_item(static_cast<int>(i), entries[begin + i], 0);
  } else {
    // The fewest children that can hold the items, the items shared out evenly.
    int64_t child_capacity = TreeCapacity(height - 1, page_items);
    // Computes children = ceil((count + 1) / (child_capacity + 1)). For example, with 7 items,
    // height 2 and 2 items per page, child_capacity is 2 and children is 3.
    auto children = static_cast<size_t>((static_cast<int64_t>(count) + 1 + child_capacity) /
                                        (child_capacity + 1));
    // An internal page needs at least one separator, so it never has fewer than two children.
    children = std::max<size_t>(children, 2);
    // Counts the items left for the children after children − 1 separators. In the 7-item example,
    // below is 5, share is 1 and extra is 2, so the children get 2, 2 and 1 items.
    size_t below = count - (children - 1);
    size_t share = below / children;
    size_t extra = below % children;
    size_t at = begin;
    auto child_end = [&](size_t c) { return at + share + (c < extra ? 1 : 0); };
    size_t stop = child_end(0);
    // The first child holds the keys before the first separator and goes into the page's
    // left-child field.
    platform::PutInt32(&page[kSourcePageLeftChild],
                       BuildPages(entries, at, stop, height - 1, page_items, pages));
    at = stop;
    page[kSourcePageItemCount] = static_cast<uint8_t>(children - 1);
    for (size_t c = 1; c < children; ++c) {
      // Each separator is the entry right after the previous child's range, so an in-order walk
      // gives the entries in sorted order.
      const Entry& separator = entries[at++];
      stop = child_end(c);
      int32_t child = BuildPages(entries, at, stop, height - 1, page_items, pages);
      put_item(static_cast<int>(c - 1), separator, child);
      at = stop;
    }
  }
  (*pages)[slot] = page;
  return number;
}

// Writes bytes as the new file name; false with *problem when it could not. *created
// tells whether the file was made (and so is this run's to remove).
bool WriteFile(const std::string& name, const std::string& bytes, bool* created,
               std::string* problem) {
  platform::Handle handle = platform::kNoHandle;
  // Create is called only for names Make has found absent, so a file created here belongs to this
  // run.
  uint16_t code = Os().Create(name, &handle);
  *created = code == platform::kDosOk;
  if (!*created) {
    *problem = "cannot create " + name + ": " + platform::DosCodeText(code);
    return false;
  }
  bool ok = true;
  // The loop stops at the first failing piece; later pieces are not attempted.
  for (size_t at = 0; ok && at < bytes.size(); at += kWritePiece) {
    auto piece = static_cast<uint32_t>(std::min<size_t>(kWritePiece, bytes.size() - at));
    uint32_t written = 0;
    code = Os().Write(handle, bytes.data() + at, piece, &written);
    if (code != platform::kDosOk) {
      *problem = "cannot write " + name + ": " + platform::DosCodeText(code);
      ok = false;
    } else if (written != piece) {
      *problem = "cannot write " + name + ": the disk is full";
      ok = false;
    }
  }
  // Data is forced to disk only when every piece was written.
  if (ok && (code = Os().ForceToDisk(handle)) != platform::kDosOk) {
    *problem = "cannot write " + name + ": " + platform::DosCodeText(code);
    ok = false;
  }
  // The handle is closed even after a failure, but the first problem found is the one reported.
  code = Os().Close(handle);
  if (ok && code != platform::kDosOk) {
    *problem = "cannot close " + name + ": " + platform::DosCodeText(code);
    ok = false;
  }
  return ok;
}

// Removes a file this run made but could not finish; says so when that fails too.
void RemoveUnfinished(const std::string& name) {
  // A failed removal is reported but does not change the result, which stays kNubrixFailed.
  uint16_t code = Os().Delete(name);
  if (code != platform::kDosOk) {
    Error("the unfinished " + name + " could not be removed: " + platform::DosCodeText(code));
  }
}

// Both files are built whole in memory before either is created; data is written first, then the
// index.
int Make(const std::string& name, const std::string& csv_name, const MakeOptions& options) {
  std::string data_name = name + ".DAT";
  std::string index_name = name + ".IXN";
  // Both names are checked before the CSV is read, so an existing database stops the run with
  // nothing read or written.
  for (const std::string& file : {data_name, index_name}) {
    if (Exists(file)) {
      Error(file + " exists; make writes new databases only");
      return kNubrixFailed;
    }
  }
  std::string text;
  uint16_t code = 0;
  if (!ReadWhole(csv_name, &text, &code)) {
    Error("cannot read " + csv_name + ": " + platform::DosCodeText(code));
    return kNubrixFailed;
  }
  std::vector<CsvRow> rows;
  std::string error;
  if (!ParseCsv(text, &rows, &error)) {
    Error(csv_name + ": " + error);
    Error("nothing was written");
    return kNubrixFailed;
  }
  // An empty text parses to no rows, and BuildRecords needs a header row.
  if (rows.empty()) {
    Error(csv_name + " has no header row");
    return kNubrixFailed;
  }
  std::vector<Record> records;
  std::vector<std::string> keys;
  if (!BuildRecords(csv_name, rows, &records, &keys)) return kNubrixFailed;

  // Data file: the records in CSV order with the deleted records spread among them,
  // chained from the first to the last (-1 ends the chain and marks an empty one).
  auto used = static_cast<int64_t>(records.size());
  // total counts records after record 0, which holds the header.
  int64_t total = used + options.free_records;
  // Indexed by record number; entry 0 is the header and stays false.
  std::vector<bool> is_free(static_cast<size_t>(total) + 1, false);
  std::vector<int32_t> free_numbers;
  for (int64_t j = 0; j < options.free_records; ++j) {
    // The j-th free record is number (j+1)(total+1)/(free+1). With 3 used and 2 free, total is 5,
    // the free records are 2 and 4, and the data goes to 1, 3 and 5. Because free ≤ total, the
    // numbers rise strictly within 1..total.
    int64_t number = (j + 1) * (total + 1) / (options.free_records + 1);
    is_free[static_cast<size_t>(number)] = true;
    free_numbers.push_back(static_cast<int32_t>(number));
  }
  SourceHeader data_header;
  data_header.first_free = free_numbers.empty() ? -1 : free_numbers.front();
  data_header.free_count = options.free_records;
  // The data file's header has no tree, so its root is 0.
  data_header.root = 0;
  data_header.record_size = kSourceRecordSize;
  // Zero-filled, so a free record is all zeros apart from its chain link.
  std::string data(static_cast<size_t>(total + 1) * kSourceRecordSize, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  EncodeSourceHeader(data_header, bytes);
  std::vector<Entry> entries;
  size_t next_record = 0;
  for (int64_t number = 1; number <= total; ++number) {
    uint8_t* at = bytes + number * kSourceRecordSize;
    if (is_free[static_cast<size_t>(number)]) continue;
    std::memcpy(at, records[next_record].data(), kSourceRecordSize);
    // CSV rows fill the used record numbers in order, so the reference of each key is its row's
    // record number.
    entries.push_back({keys[next_record], static_cast<int32_t>(number)});
    ++next_record;
  }
  for (size_t j = 0; j < free_numbers.size(); ++j) {
    // Each free record's first four bytes name the next free record, and the last holds −1. In the
    // example, 2 points to 4 and 4 holds −1.
    int32_t next = j + 1 < free_numbers.size() ? free_numbers[j + 1] : -1;
    platform::PutInt32(bytes + static_cast<int64_t>(free_numbers[j]) * kSourceRecordSize, next);
  }

  // Index file: the keys in order (unsigned bytes; equal keys in CSV order).
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Bytes compare as unsigned, so code page 437 characters above 127 sort after every ASCII
    // character. The stable sort keeps equal keys in CSV order.
    return std::lexicographical_compare(
        a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
        [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
  });
  std::vector<PageImage> pages;
  int height = 0;
  int32_t root = 0;
  // A CSV with no rows leaves no pages, and root 0 marks an empty tree.
  if (!entries.empty()) {
    height = 1;
    // Picks the lowest height that holds every entry. With 2500 entries and 60 items per page,
    // height 1 holds 60, so height 2 (3720) is used.
    while (TreeCapacity(height, options.page_items) < static_cast<int64_t>(entries.size()))
      ++height;
    root = BuildPages(entries, 0, entries.size(), height, options.page_items, &pages);
  }
  constexpr int kPageSize = SourcePageSize(kSourceKeyLength);
  // Slot 0 is the index header; page p goes to slot p + 1, matching the numbers BuildPages gave.
  std::string index(static_cast<size_t>(pages.size() + 1) * kPageSize, '\0');
  SourceHeader index_header;
  index_header.first_free = -1;
  index_header.free_count = 0;
  index_header.root = root;
  index_header.record_size = kPageSize;
  EncodeSourceHeader(index_header, reinterpret_cast<uint8_t*>(index.data()));
  for (size_t p = 0; p < pages.size(); ++p) {
    std::memcpy(&index[(p + 1) * kPageSize], pages[p].data(), kPageSize);
  }

  std::string problem;
  bool data_created = false;
  bool index_created = false;
  // When the data file fails, the index is never created.
  if (!WriteFile(data_name, data, &data_created, &problem) ||
      !WriteFile(index_name, index, &index_created, &problem)) {
    Error(problem);
    // Only files this run created are removed; a name that existed is never touched.
    if (data_created) RemoveUnfinished(data_name);
    if (index_created) RemoveUnfinished(index_name);
    return kNubrixFailed;
  }
  Say("nubrix: wrote " + data_name + " (" + std::to_string(used) + " records, " +
      std::to_string(options.free_records) + " deleted) and " + index_name + " (" +
      std::to_string(pages.size()) + " pages, " + std::to_string(height) + " levels)");
  return kNubrixDone;
}

// --- dump

std::string FieldText(const SourceRecordBuffer& record, const NubrixColumn& column) {
  std::string bytes;
  // Offset 0 is the Flags column, the one column without its own length byte.
  if (column.offset == 0) {
    // The five flag characters are read without their length bytes. Trailing spaces are dropped,
    // so blank flags give an empty value and "A B" keeps its inner space.
    for (int offset : kSourceFlagOffsets) bytes += static_cast<char>(record[offset]);
    while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
  } else {
    // The stored length is capped at the column's capacity, so at most capacity bytes are read.
    int length = std::min<int>(record[column.offset], column.capacity);
    bytes.assign(reinterpret_cast<const char*>(&record[column.offset + 1]),
                 static_cast<size_t>(length));
  }
  return Cp437ToUtf8(bytes);
}

int Dump(const std::string& name) {
  // The source library is started before the fatal hook is set and the database is opened.
  SourceLibraryStartup();
  // The library's own screen tells its error number; the line after it tells the user
  // what that means here.
  static std::string dumped;
  // The hook is a lambda without captures, so the name reaches it through this static.
  dumped = name;
  SourceFatalHook = [] {
    Error(dumped + " is not a NUBRIX source database, or it is damaged (" + dumped + ".DAT, " +
          dumped + ".IXN); the dump stops here");
    // Ends the whole program with exit code 3; Dump does not return in this case.
    platform::HaltProgram(kNubrixDamaged);
  };
  // Read-only: a dump never changes its input, and files nobody may write can be dumped.
  if (!OpenSourceDatabase(name, SourceAccess::kReadOnly)) {
    // SourceError is shown as a DOS code, giving the same wording as make's file errors.
    Error("cannot open " + name + ".DAT and " + name +
          ".IXN for reading: " + platform::DosCodeText(static_cast<uint16_t>(SourceError)));
    return kNubrixFailed;
  }
  std::string line;
  // The header line lists every column in table order, so a dump can be fed back to make.
  for (const NubrixColumn& column : kNubrixColumns) {
    line += line.empty() ? "" : ",";
    line += column.name;
  }
  // A dump cut short must not look complete: a line that cannot be written ends the
  // program as a failure (a closed pipe quietly).
  Say(line);
  SourceRecordBuffer record{};
  // Each call fills record with the next record in index order until there are none.
  while (ReadNextSource(record)) {
    line.clear();
    for (int c = 0; c < kNubrixColumnCount; ++c) {
      if (c > 0) line += ',';
      // CsvValue quotes a value as the CSV needs, so commas and quotes in text survive the round
      // trip.
      line += CsvValue(FieldText(record, kNubrixColumns[c]));
    }
    Say(line);
  }
  return kNubrixDone;
}

// Accepts digits only: no sign, no spaces, and at most 9 of them, so 999999999 still fits in an
// int.
bool ParseCount(const std::string& text, int low, int high, int* value) {
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  // The range is checked after parsing. For --page-items, "1" and "61" are refused and *value is
  // left unchanged.
  if (result < low || result > high) return false;
  *value = result;
  return true;
}

// Answers --help, -h and --version anywhere among the words: true when one was.
bool AnsweredDoor(const std::vector<std::string>& args, size_t from, const char* help) {
  // The first door word found wins, so "make X --help" prints the make help and runs nothing.
  for (size_t i = from; i < args.size(); ++i) {
    const Door door = DoorOf(args[i]);
    if (door == Door::kHelp) platform::Output(help);
    if (door == Door::kVersion) platform::Output(VersionLine("nubrix"));
    if (door != Door::kNone) return true;
  }
  return false;
}

}  // namespace

int RunNubrix(const std::vector<std::string>& args) {
  if (args.empty()) return WrongUse("a command is missing (make or dump)");
  const std::string& command = args[0];
  // The doors: of the program before a command, of the command among its words.
  if (command == "help" || DoorOf(command) != Door::kNone) {
    platform::Output(DoorOf(command) == Door::kVersion ? VersionLine("nubrix") : kHelp);
    return kNubrixDone;
  }
  // Doors are looked for before options are read, so "make --frob --help" prints help instead of
  // reporting the unknown option.
  if (command == "make" && AnsweredDoor(args, 1, kMakeHelp)) return kNubrixDone;
  if (command == "dump" && AnsweredDoor(args, 1, kDumpHelp)) return kNubrixDone;
  if (command == "make") {
    MakeOptions options;
    std::vector<std::string> names;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // The option's value is the next word; --page-items 2..60 and --free 0..1000000 are the only
      // ranges accepted.
      if (arg == "--page-items" || arg == "--free") {
        if (i + 1 >= args.size()) return WrongUse(arg + " needs a number");
        const std::string& value = args[++i];
        bool ok = arg == "--page-items"
                      ? ParseCount(value, 2, kSourcePageItems, &options.page_items)
                      : ParseCount(value, 0, 1000000, &options.free_records);
        if (!ok) {
          return WrongUse(arg == "--page-items" ? "--page-items takes a number from 2 to 60"
                                                : "--free takes a number from 0 to 1000000");
        }
      } else if (arg.size() > 1 && arg[0] == '-') {
        return WrongUse("unknown option " + arg);
      } else {
        names.push_back(arg);
      }
    }
    // Exactly two names are needed, NAME and FILE.csv, in that order.
    if (names.size() != 2) return WrongUse("make takes NAME and FILE.csv");
    std::string name = DatabaseName(names[0]);
    if (name.empty()) return WrongUse("the database name is empty");
    return Make(name, names[1], options);
  }
  if (command == "dump") {
    // dump accepts no options, so any extra word is wrong use.
    if (args.size() != 2) return WrongUse("dump takes one NAME");
    std::string name = DatabaseName(args[1]);
    if (name.empty()) return WrongUse("the database name is empty");
    return Dump(name);
  }
  return WrongUse("unknown command " + command);
}

}  // namespace dorvik
