#include "engine/journal/journal.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/sections/sections.h"

namespace dorvik {
namespace {

void EncodeHeaderRecord(int k, const HeaderImage& before, int32_t chain_value,
                        unsigned char* record) {
  PutInt16(record + kJournalTag, kJournalHeaderTag);
  PutInt16(record + kJournalKeyNumber, static_cast<int16_t>(k));
  std::memcpy(record + kJournalHeaderImage, before.data(), before.size());
  PutInt32(record + kJournalChainValue, chain_value);
}

// How a replay ended.
enum class ReplayEnd { kMarker, kEndOfFile, kFailed };

bool HeaderImageSound(const KeyHeader& h, int64_t section_length) {
  return h.allocated >= 0 && h.free_count >= 0 && h.free_count <= h.allocated &&
         (h.free_head == -1 || (h.free_head >= 1 && h.free_head <= h.allocated)) && h.root >= 0 &&
         h.root <= h.allocated && h.entries >= 0 &&
         (int64_t{h.allocated} + 1) * section_length <= int64_t{INT32_MAX} + 1;
}

// Restores header k from a header record (the 32 bytes after its tag).
bool ReplayHeader(RecordStore& store, const unsigned char* rest) {
  int k = GetInt16(rest);
  if (k < 0 || k > store.key_count) return false;
  const unsigned char* image = rest + kJournalHeaderImage - 2;
  int32_t chain = GetInt32(rest + kJournalChainValue - 2);
  KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
  KeyHeader before;
  if (k == 0) {
    DataHeader data = DecodeDataHeader(image);
    before.free_head = data.free_head;
    before.free_count = data.free_count;
    before.allocated = data.allocated;
    before.slot_length = data.section_length;
    if (data.section_length != key.slot_length || (data.key_count & 0xFF) != store.key_count) {
      return false;
    }
  } else {
    before = DecodeKeyHeader(image);
    if (before.slot_length != key.slot_length) return false;
  }
  int64_t section = k == 0 ? key.slot_length : store.index_section_length;
  if (!HeaderImageSound(before, section)) return false;
  if (chain != kNoChainValue) {
    // The operation took the section at the old head from the free chain, leaving chain
    // as the head: put it back, which writes chain into it again as its free link.
    // (The chain value may be any word: a rolled-back delete puts a record's first word
    // back this way.)
    if (before.free_head < 1) return false;
    key.free_head = chain;
    FreeSection(store, k, before.free_head);
    if (!StoreOk) return false;
  }
  if (k == 0) {
    key.free_head = before.free_head;
    key.free_count = before.free_count;
    key.allocated = before.allocated;
    WriteDataHeader(store, 0);
  } else {
    TakeKeyHeader(before, key);
    WriteHeader(store, k);
  }
  if (!StoreOk) return false;
  key.header_dirty = false;
  return true;
}

// Restores one page from a page record whose tag (item count n) has been read.
bool ReplayPage(RecordStore& store, int n) {
  unsigned char head[2];
  ReadExact(store.dialog, head, 2);
  if (!StoreOk) return false;
  int k = head[0];
  if (k < 1 || k > store.key_count) return false;
  const KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
  int item = key.key_length + 9;
  // The rest: the high word of the leftmost child, the items, page number, leftmost child.
  std::vector<unsigned char> rest(static_cast<size_t>(2 + n * item + kJournalPageTrailer));
  ReadExact(store.dialog, rest.data(), static_cast<uint32_t>(rest.size()));
  if (!StoreOk) return false;
  int32_t page = GetInt32(rest.data() + 2 + n * item);
  int32_t left = GetInt32(rest.data() + 2 + n * item + 4);
  if (page < 1 || page > store.index_sections) return false;
  std::array<unsigned char, kPageImageSize> image{};
  PutInt16(image.data() + kPageCount, static_cast<int16_t>(n));
  PutInt32(image.data() + kPageLeftChild, left);
  std::memcpy(image.data() + kPageItemsStart, rest.data() + 2, static_cast<size_t>(n * item));
  WriteAt(store.index, PagePosition(store, key, page), kPageItemsStart + n * item, image.data());
  return StoreOk;
}

ReplayEnd Replay(RecordStore& store) {
  SeekFile(store.dialog, kJournalStart);
  if (!StoreOk) return ReplayEnd::kFailed;
  while (true) {
    unsigned char tag_bytes[2];
    ReadExact(store.dialog, tag_bytes, 2);
    if (!StoreOk) return StoreError == kErrShortRead ? ReplayEnd::kEndOfFile : ReplayEnd::kFailed;
    int tag = GetInt16(tag_bytes);
    bool ok;
    if (tag >= 1 && tag <= kPageItems) {
      ok = ReplayPage(store, tag);
      // A record cut short by the end of the file was being written when the program
      // stopped: the change it was to protect had not begun.
      if (!ok && StoreError == kErrShortRead) return ReplayEnd::kEndOfFile;
    } else if (tag == kJournalHeaderTag) {
      unsigned char rest[kJournalHeaderRecordSize - 2];
      ReadExact(store.dialog, rest, sizeof rest);
      if (!StoreOk) {
        return StoreError == kErrShortRead ? ReplayEnd::kEndOfFile : ReplayEnd::kFailed;
      }
      ok = ReplayHeader(store, rest);
    } else if (tag == kJournalEndTag) {
      return ReplayEnd::kMarker;
    } else {
      ok = false;
    }
    if (!ok) return ReplayEnd::kFailed;
  }
}

}  // namespace

HeaderImage HeaderImageOf(const RecordStore& store, int k) {
  HeaderImage image{};
  if (k == 0) {
    EncodeDataHeader(DataHeaderOf(store, 0), image.data());
  } else {
    EncodeKeyHeader(KeyHeaderOf(store.keys[static_cast<size_t>(k)]), image.data());
  }
  return image;
}

void JournalHeader(RecordStore& store, int k, const HeaderImage& before, int32_t chain_value) {
  ResetStoreStatus();
  SavedTransaction& transaction = store.transaction;
  unsigned char records[2 * kJournalHeaderRecordSize] = {};
  int size = 0;
  if (!transaction.open || !transaction.header_journaled[static_cast<size_t>(k)]) {
    EncodeHeaderRecord(k, before, chain_value, records);
    size = kJournalHeaderRecordSize;
  } else if (chain_value != kNoChainValue) {
    // Inside a transaction whose start image of this header is in the journal already:
    // the taken section's link is put back by a record of its own, and the start image
    // follows it again, so that the replay ends with the start image. Both in one write.
    EncodeHeaderRecord(k, before, chain_value, records);
    HeaderImage start;
    std::copy(transaction.start_image[static_cast<size_t>(k)].begin(),
              transaction.start_image[static_cast<size_t>(k)].end(), start.begin());
    EncodeHeaderRecord(k, start, kNoChainValue, records + kJournalHeaderRecordSize);
    size = 2 * kJournalHeaderRecordSize;
  } else {
    return;  // the start image is in the journal
  }
  AppendKeptBack(store.dialog, records, static_cast<uint32_t>(size));
  if (StoreOk && transaction.open && !transaction.header_journaled[static_cast<size_t>(k)]) {
    transaction.header_journaled[static_cast<size_t>(k)] = true;
    std::copy(before.begin(), before.end(),
              transaction.start_image[static_cast<size_t>(k)].begin());
  }
}

void JournalDeletedRecord(RecordStore& store, int32_t record_number, int32_t first_word) {
  ResetStoreStatus();
  // Freeing writes the free link over the record's first four bytes, the word that tells
  // a record head from a free or continuation section: a rollback must put it back, or
  // the scans of rebuild and reorganise would pass the record over. A first header record
  // says so: its before-image has the record at the head of the free chain and its chain
  // value is the word, so its replay frees the record again, which writes the word back.
  // The true before-image follows (inside a transaction, the image from its start). Both
  // go in one write, so that no journal holds the first without the second. (A first
  // word of -2 reads as "no chain value" and cannot be put back this way; a record head's
  // first word is 0.)
  SavedTransaction& transaction = store.transaction;
  const HeaderImage current = HeaderImageOf(store, 0);
  HeaderImage before = current;
  const bool started = transaction.open && transaction.header_journaled[0];
  if (started)
    std::copy(transaction.start_image[0].begin(), transaction.start_image[0].end(), before.begin());
  unsigned char records[2 * kJournalHeaderRecordSize] = {};
  int size = 0;
  if (first_word != kNoChainValue) {
    HeaderImage restore = current;
    PutInt32(restore.data() + kDataFreeHead, record_number);
    EncodeHeaderRecord(0, restore, first_word, records);
    size += kJournalHeaderRecordSize;
  }
  EncodeHeaderRecord(0, before, kNoChainValue, records + size);
  size += kJournalHeaderRecordSize;
  AppendKeptBack(store.dialog, records, static_cast<uint32_t>(size));
  if (StoreOk && transaction.open && !started) {
    transaction.header_journaled[0] = true;
    std::copy(before.begin(), before.end(), transaction.start_image[0].begin());
  }
}

void JournalPage(RecordStore& store, int key_number, int32_t page,
                 const std::array<unsigned char, kPageImageSize>& image) {
  ResetStoreStatus();
  const KeyDescriptor& key = store.keys[static_cast<size_t>(key_number)];
  std::array<unsigned char, kPageImageSize> packed = image;
  PageImage unpacked{packed.data()};
  int32_t left_child = unpacked.LeftChild();
  int n = std::clamp<int>(unpacked.Count(), 1, kPageItems);
  int item = key.key_length + 9;
  std::vector<unsigned char> record(static_cast<size_t>(JournalPageRecordSize(n, key.key_length)));
  // The page as packed on disk, its bytes 2..3 (the low word of the leftmost child)
  // replaced by the key number, then the page number and the whole leftmost child.
  PackPage(packed.data(), key.key_length);
  std::memcpy(record.data(), packed.data(), static_cast<size_t>(kPageItemsStart + n * item));
  PutInt16(record.data() + kJournalTag, static_cast<int16_t>(n));
  record[kJournalPageKey] = static_cast<unsigned char>(key_number);
  record[kJournalPageUnused] = 0;
  PutInt32(record.data() + kJournalPageItems + n * item, page);
  PutInt32(record.data() + kJournalPageItems + n * item + 4, left_child);
  AppendKeptBack(store.dialog, record.data(), static_cast<uint32_t>(record.size()));
}

void ForceJournal(RecordStore& store) {
  bool kept = true;
  CommitFile(store.dialog, SharedAndNetworkActive(store), &kept);
  if (StoreOk && !kept) SeekEnd(store.dialog);
}

void CommitJournal(RecordStore& store) {
  ResetStoreStatus();
  WriteAt(store.dialog, kJournalStart, 0, nullptr);
  if (!StoreOk) return;
  if (!NetworkedShared(store)) ForceJournal(store);
}

void RollBackJournal(RecordStore& store) {
  ResetStoreStatus();
  // Records still kept back (their write failed, on a full disk) protect no change that
  // reached the files: the write they came before was not made. The rollback does not
  // depend on writing them; the journal's last record may then be cut short, which the
  // replay reads as the end.
  WriteKeptBack();
  if (!StoreOk) ForgetKeptBack(store.dialog);
  ResetStoreStatus();
  ReplayEnd end = Replay(store);
  if (end == ReplayEnd::kFailed) {
    SetStoreError(kErrJournalReplay);
    return;
  }
  // The files now hold every header as it was before the change: one whose change reached
  // them had its record in the journal first, which the replay put back; the others were
  // changed in memory only (their records may be among those forgotten above). So the
  // headers are taken from the files.
  for (int k = 0; k <= store.key_count; ++k) {
    ReadHeader(store, k);
    if (!StoreOk) {
      SetStoreError(kErrJournalReplay);
      return;
    }
    store.keys[static_cast<size_t>(k)].header_dirty = false;
  }
  ResetStoreStatus();
  // The restored headers and pages must be on disk before the journal that holds them is
  // cut, whether the journal ended at its marker or at the end of the file.
  if (!NetworkedShared(store)) {
    WriteDataHeaderAndCommit(store);
    if (StoreOk && store.key_count > 0) {
      bool kept = true;
      CommitFile(store.index, SharedAndNetworkActive(store), &kept);
    }
    if (!StoreOk) {
      SetStoreError(kErrJournalReplay);
      return;
    }
  }
  CommitJournal(store);
}

void ReplayLeftOverJournal(RecordStore& store) {
  ResetStoreStatus();
  int32_t size = 0;
  FileSize(store.dialog, &size);
  if (!StoreOk) return;
  if (size <= kJournalStart) return;
  RollBackJournal(store);
}

}  // namespace dorvik
