// dorvik info and dorvik count: the headers, file sizes and dialog file of a database,
// and the records and key entries it holds.
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/format/dia_format.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "tools/dorvik/data_sections.h"
#include "tools/dorvik/dorvik_commands.h"

namespace dorvik::tool {
namespace {

// The largest dialog or journal file read whole.
constexpr int32_t kDialogReadLimit = 16 * 1024 * 1024;

// Opens the file read-only only to ask its size, and turns each outcome into text for the listing.
// A failed open gives the engine's error text, and a failed size query gives "size unknown". In
// both cases the file is closed before the text is returned.
std::string SizeOf(const std::string& name) {
  StoreFile file;
  AssignStoreFile(file, name);
  OpenFileReadOnly(file, true);
  if (!StoreOk) return "cannot be read (" + EngineErrorText() + ")";
  int32_t size = 0;
  // StoreOk is shared status, so it is cleared here; the check after FileSize then reflects that
  // call alone and not the open before it.
  ResetStoreStatus();
  FileSize(file, &size);
  // The result is taken before CloseFile runs, so the text reports the size query and not the
  // close.
  bool ok = StoreOk;
  CloseFile(file);
  return ok ? std::to_string(size) + " bytes" : "size unknown";
}

// Levels of the key's tree, following the leftmost children from the root (0 when empty).
std::string TreeDepth(RecordStore& store, int key_number) {
  // The walk starts at the key's root; a root of 0 is an empty tree and gives depth 0 without
  // reading any page.
  int32_t page = store.keys[static_cast<size_t>(key_number)].root;
  int depth = 0;
  while (page != 0) {
    // The count is raised before the check, which bounds the walk. A damaged index whose left
    // children form a cycle or an over-long chain stops after kPathLevels pages instead of
    // looping.
    if (++depth > kPathLevels) return "more than " + std::to_string(kPathLevels) + " (damaged)";
    PageBuffer* buffer = GetPage(store, key_number, page);
    // An unreadable page ends the walk with its page number rather than a partial depth.
    if (buffer == nullptr) return "unknown (page " + std::to_string(page) + " cannot be read)";
    // Each step descends to the page's left child; the loop ends when that is 0, so the depth is
    // the number of pages visited on the leftmost path.
    page = PageImage{buffer->image.data()}.LeftChild();
  }
  return std::to_string(depth);
}

// What the journal and dialog file holds, as lines.
// The file as the read lock found it, when the tool holds that lock (its gate and flag set
// are then locked through another handle, which keeps this one from reading them).
void DescribeDialog(RecordStore& store, const std::string& name, bool force,
                    const std::optional<std::vector<unsigned char>>& locked) {
  // With no dialog file, one line says so and nothing is opened.
  if (!NameExists(name)) {
    Out("Dialog file: none");
    return;
  }
  int32_t size = 0;
  std::vector<unsigned char> bytes;
  bool ok = true;
  // A copy taken under the read lock is used as it is, and its length stands for the file size.
  if (locked) {
    bytes = *locked;
    size = static_cast<int32_t>(bytes.size());
  } else {
    StoreFile file;
    AssignStoreFile(file, name);
    // Unlike SizeOf, which always passes true here, the caller's --force choice is passed through.
    OpenFileReadOnly(file, force);
    if (!StoreOk) {
      Out("Dialog file: " + name + ", cannot be read (" + EngineErrorText() + ")");
      return;
    }
    ResetStoreStatus();
    FileSize(file, &size);
    // At most kDialogReadLimit (16 MiB) bytes are read, while size still reports the whole file. A
    // failed size query leaves size 0, so nothing is read, and the status from FileSize is
    // reported below.
    bytes.assign(static_cast<size_t>(std::min(size, kDialogReadLimit)), 0);
    if (StoreOk && !bytes.empty())
      ReadAt(file, 0, static_cast<int32_t>(bytes.size()), bytes.data());
    // Taken before CloseFile, so the message reflects the size query and the read.
    ok = StoreOk;
    CloseFile(file);
  }
  Out("Dialog file: " + name + ", " + std::to_string(size) + " bytes");
  if (!ok) {
    Out("  cannot be read (" + EngineErrorText() + ")");
    return;
  }
  // Sizes 0 and 1 are decided by size alone, before any content is looked at. The tag reads below
  // therefore always have at least two bytes to read.
  if (size == 0) {
    Out("  empty");
    return;
  }
  if (size == 1) {
    Out("  a committed journal: nothing to roll back");
    return;
  }
  // The dialog form is recognised by the end tag, read as a 16-bit value at kDialogMarker, which
  // needs three bytes in hand.
  if (bytes.size() >= 3 && GetInt16(bytes.data() + kDialogMarker) == kJournalEndTag) {
    int set_size = FlagSetSize(store.key_count);
    // The bytes after kDialogFlagSets are split into whole flag sets, and a partial last set is
    // dropped by the division. For example, a set size of 2 with 11 bytes after that offset lists
    // 5 stations.
    int64_t sets = (int64_t{size} - kDialogFlagSets) / set_size;
    Out("  a dialog file: marker " + std::to_string(kJournalEndTag) + ", " + std::to_string(sets) +
        " change-flag sets of " + std::to_string(set_size) + " bytes");
    for (int64_t s = 0; s < sets; ++s) {
      std::string line = "  station " + std::to_string(s) + ":";
      for (int b = 0; b < set_size; ++b) {
        // FlagSetOffset places station s's bytes. Bytes beyond what was read, as in a file over
        // the read limit, end that station's line early.
        size_t at = static_cast<size_t>(FlagSetOffset(static_cast<int>(s), set_size) + b);
        if (at >= bytes.size()) break;
        char hex[4];
        // Each byte prints as a space and two hex digits; the four-byte buffer holds those three
        // characters and the terminator.
        std::snprintf(hex, sizeof hex, " %02x", bytes[at]);
        line += hex;
      }
      Out(line);
    }
    return;
  }
  // A journal: records from offset 1 up to the end or the end tag.
  size_t at = kJournalStart;
  int headers = 0;
  int pages = 0;
  std::string ending = "ends at the end of the file";
  // Each step needs the two tag bytes in hand. A record whose length carries `at` beyond the bytes
  // read ends the loop and is caught after it.
  while (at + 2 <= bytes.size()) {
    int tag = GetInt16(bytes.data() + at);
    if (tag == kJournalEndTag) {
      ending = "ends with the end mark";
      break;
    }
    if (tag == kJournalHeaderTag) {
      ++headers;
      // Header records have a fixed length whatever their content.
      at += kJournalHeaderRecordSize;
      continue;
    }
    // Tags 1 to kPageItems are page records. Their length depends on the key length, so the key
    // byte must lie inside the buffer and name an existing key before the length is computed.
    if (tag >= 1 && tag <= kPageItems && at + kJournalPageKey < bytes.size()) {
      int key = bytes[at + kJournalPageKey];
      if (key >= 1 && key <= store.key_count) {
        ++pages;
        at += static_cast<size_t>(
            JournalPageRecordSize(tag, store.keys[static_cast<size_t>(key)].key_length));
        continue;
      }
    }
    // Any other tag, or a page record naming no key, stops the walk at the offset where it was
    // found.
    ending = "holds an unknown record at offset " + std::to_string(at);
    break;
  }
  // `at` beyond the bytes read means the last record's length ran past the end of the data; this
  // replaces the plain ending text.
  if (at > bytes.size()) ending = "ends inside its last record";
  Out("  a journal to roll back: " + std::to_string(headers) + " header records, " +
      std::to_string(pages) + " page records; " + ending);
  Out("  the next program of the suite that opens the database rolls the unfinished change back");
}

}  // namespace

// Opens the database for inspection, honouring --force. It prints in order: the file sizes, the
// data header, one block per key with its tree depth, and the dialog file. Only a failed open
// returns kDorvikTrouble; unreadable files or pages are reported in the text and still return
// kDorvikDone.
int RunInfo(const CommandLine& line) {
  bool force = line.flags.count("--force") != 0;
  InspectedStore inspected;
  if (!inspected.Open(line.database, force)) return kDorvikTrouble;
  RecordStore& store = inspected.store();
  StoreFileNames names = StoreNames(line.database);
  const KeyDescriptor& data = store.DataDescriptor();
  Out("Data file: " + store.data.name + ", " + SizeOf(store.data.name));
  // The index file is listed only when the store has keys.
  if (store.key_count > 0) Out("Index file: " + store.index.name + ", " + SizeOf(store.index.name));
  Out("Data header:");
  Out("  free head: " + std::to_string(data.free_head));
  Out("  free count: " + std::to_string(data.free_count));
  Out("  sections allocated: " + std::to_string(data.allocated));
  Out("  section length: " + std::to_string(data.slot_length));
  Out("  key count: " + std::to_string(store.key_count));
  // The modified mark comes from the inspection open, not from the data descriptor.
  Out("  modified mark: " + std::string(inspected.marked() ? "1" : "0"));
  // Keys are numbered from 1, so store.keys is indexed 1 to key_count.
  for (int k = 1; k <= store.key_count; ++k) {
    const KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
    Out("Key " + std::to_string(k) + ":");
    Out("  length: " + std::to_string(key.key_length));
    Out("  duplicates: " + std::string(key.duplicates ? "yes" : "no"));
    Out("  entries: " + std::to_string(key.entry_count));
    Out("  root: " + std::to_string(key.root));
    Out("  pages allocated: " + std::to_string(key.allocated));
    Out("  free pages: " + std::to_string(key.free_count));
    Out("  tree depth: " + TreeDepth(store, k));
  }
  // When the inspection holds the read lock, its copy of the file is passed; otherwise
  // DescribeDialog opens the file itself.
  DescribeDialog(store, names.dialog, force, inspected.dialog());
  return kDorvikDone;
}

// The record count comes from CountHeadSections, and a read failure there is the only error after
// the open. With --keys, each key's entry count is printed as its descriptor holds it.
int RunCount(const CommandLine& line) {
  InspectedStore inspected;
  if (!inspected.Open(line.database, line.flags.count("--force") != 0)) return kDorvikTrouble;
  RecordStore& store = inspected.store();
  int64_t records = 0;
  if (!CountHeadSections(store, &records)) {
    Error("the data file cannot be read: " + EngineErrorText());
    return kDorvikTrouble;
  }
  Out("records: " + std::to_string(records));
  if (line.flags.count("--keys") != 0) {
    for (int k = 1; k <= store.key_count; ++k) {
      Out("key " + std::to_string(k) + ": " +
          std::to_string(store.keys[static_cast<size_t>(k)].entry_count));
    }
  }
  return kDorvikDone;
}

}  // namespace dorvik::tool
