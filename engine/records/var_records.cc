#include "engine/records/var_records.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/format/data_format.h"
#include "engine/records/section_buffer.h"
#include "engine/shared/shared_store.h"

namespace dorvik {
namespace {

// The per-section steps: a store opened for shared use takes the shared forms of the
// record operations (an add or a free only under the write lock, a read under a
// temporary read lock when the station holds none); a store opened for single use the
// plain ones.
void AddSection(RecordStore& store, int32_t* number) {
  if (IsShared(store)) {
    SharedAddRecord(store, number, SectionBuffer.buffer);
  } else {
    AddRecord(store, number, SectionBuffer.buffer);
  }
}
void ReadSection(RecordStore& store, int32_t number) {
  if (IsShared(store)) {
    SharedGetRecord(store, number, SectionBuffer.buffer);
  } else {
    GetRecord(store, number, SectionBuffer.buffer);
  }
}
void FreeChainSection(RecordStore& store, int32_t number) {
  if (IsShared(store)) {
    SharedDeleteRecord(store, number);
  } else {
    DeleteRecord(store, number);
  }
}

// True when the store's sections fit the SectionBuffer; otherwise 10411.
bool BufferFits(int32_t section_length) {
  if (SectionBuffer.buffer != nullptr && section_length <= SectionBuffer.size) return true;
  SetStoreError(kErrRebuildNoHeap);
  return false;
}

// The file position of the trailer of section number, or -1 when no file reaches it.
int32_t TrailerPosition(int32_t section_length, int32_t number) {
  int64_t position = int64_t{number} * section_length + TrailerOffset(section_length);
  if (number < 0 || position + kSectionTrailerSize > int64_t{INT32_MAX}) return -1;
  return static_cast<int32_t>(position);
}

// Checks one step of a chain walk: a link must name a section given out (1..sections),
// and a walk that follows more links than there are sections has met a section twice.
bool LinkSound(int32_t next, int32_t sections, int32_t* links) {
  return next >= 1 && next <= sections && ++*links <= sections;
}

// Walks the trailers of the record at reference, calling visit(section, trailer) for
// each section in chain order. Damage (a bad link, a loop, a length word larger than its
// section holds, more than 65535 bytes in all) gives 10190 and marks the store.
template <typename Visit>
void WalkChain(RecordStore& store, DataReference reference, Visit visit) {
  const int32_t length = store.SectionLength();
  const int32_t sections = store.DataDescriptor().allocated;
  int32_t current = reference;
  int32_t capacity = HeadCapacity(length);
  int32_t links = 0;
  int32_t total = 0;
  for (;;) {
    int32_t position = TrailerPosition(length, current);
    if (position < 0) {
      SetStoreError(kErrShortRead);  // no file reaches that far
      return;
    }
    unsigned char bytes[kSectionTrailerSize] = {};
    ReadAt(store.data, position, kSectionTrailerSize, bytes);
    if (!StoreOk) return;
    SectionTrailer trailer = DecodeSectionTrailer(bytes);
    total += trailer.length;
    if (trailer.length > capacity || total > kMaxVarRecordLength) {
      ReportDamage(store);
      return;
    }
    visit(current, trailer);
    if (trailer.next == 0) return;
    if (!LinkSound(trailer.next, sections, &links)) {
      ReportDamage(store);
      return;
    }
    current = trailer.next;
    capacity = ContinuationCapacity(length);
  }
}

// Makes the SectionBuffer one section: zero bytes, then the piece and the trailer.
void BuildSection(int32_t section_length, int payload_offset, const unsigned char* piece,
                  int32_t piece_length, int32_t next) {
  std::memset(SectionBuffer.buffer, 0, static_cast<size_t>(section_length));
  if (payload_offset == kContinuationPayload) {
    SectionBuffer.buffer[kContinuationMarkOffset] = kContinuationMark;
  }
  std::memcpy(SectionBuffer.buffer + payload_offset, piece, static_cast<size_t>(piece_length));
  SectionTrailer trailer;
  trailer.length = static_cast<uint16_t>(piece_length);
  trailer.next = next;
  EncodeSectionTrailer(trailer, SectionBuffer.buffer + TrailerOffset(section_length));
}

// A DOS error while reading a record's sections in a scan is reported as a failed read.
void MapScanReadError() {
  if (!StoreOk && StoreError == kErrDos) StoreError = kErrSharedRead;
}

}  // namespace

void AddVarRecord(RecordStore& store, DataReference* reference, const void* data, uint16_t length) {
  ResetStoreStatus();
  const int32_t section_length = store.SectionLength();
  if (!BufferFits(section_length)) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const int32_t head = HeadCapacity(section_length);
  int32_t n = length;
  int32_t next = 0;
  if (n > head) {
    // The tail, from its last piece to its first.
    const unsigned char* tail = bytes + head;
    const int32_t m = n - head;
    const int32_t piece = ContinuationCapacity(section_length);
    const int32_t k = (m + piece - 1) / piece;
    int32_t offset = (k - 1) * piece;
    for (int32_t i = 0; i < k; ++i) {
      int32_t piece_length = i == 0 ? m - offset : piece;
      BuildSection(section_length, kContinuationPayload, tail + offset, piece_length, next);
      int32_t number = 0;
      AddSection(store, &number);
      if (!StoreOk) return;
      next = number;
      offset -= piece;
    }
    n = head;
  }
  BuildSection(section_length, kHeadPayload, bytes, n, next);
  int32_t number = 0;
  AddSection(store, &number);
  if (!StoreOk) return;
  *reference = number;
}

void GetVarRecordPart(RecordStore& store, DataReference reference, void* data, uint16_t maximum,
                      uint16_t* count) {
  ResetStoreStatus();
  *count = 0;
  const int32_t section_length = store.SectionLength();
  if (!BufferFits(section_length)) return;
  const int32_t sections = store.DataDescriptor().allocated;
  auto* out = static_cast<unsigned char*>(data);
  int32_t copied = 0;
  int32_t remaining = maximum;
  int skip = kHeadPayload;
  int32_t capacity = HeadCapacity(section_length);
  int32_t links = 0;
  int32_t current = reference;
  for (;;) {
    ReadSection(store, current);
    if (!StoreOk) return;
    SectionTrailer trailer =
        DecodeSectionTrailer(SectionBuffer.buffer + TrailerOffset(section_length));
    if (trailer.length > capacity) {
      ReportDamage(store);
      return;
    }
    int32_t take = std::min<int32_t>(trailer.length, remaining);
    std::memcpy(out + copied, SectionBuffer.buffer + skip, static_cast<size_t>(take));
    copied += take;
    remaining -= take;
    if (trailer.next == 0 || remaining == 0) break;
    if (!LinkSound(trailer.next, sections, &links)) {
      ReportDamage(store);
      return;
    }
    current = trailer.next;
    skip = kContinuationPayload;
    capacity = ContinuationCapacity(section_length);
  }
  *count = static_cast<uint16_t>(copied);
}

void GetVarRecord(RecordStore& store, DataReference reference, void* data, uint16_t* count) {
  GetVarRecordPart(store, reference, data, UINT16_MAX, count);
}

void VarRecordLength(RecordStore& store, DataReference reference, uint16_t* length) {
  ResetStoreStatus();
  *length = 0;
  // Shared and unlocked: the read lock for the whole walk, so that no other station can
  // change the chain in between.
  const bool lock = IsShared(store) && !IsWriteLocked(store) && !IsReadLocked(store);
  if (lock) {
    ReadLockStore(store);
    if (!StoreOk) return;
  }
  WalkChain(store, reference, [&](int32_t, const SectionTrailer& trailer) {
    *length = static_cast<uint16_t>(*length + trailer.length);
  });
  if (lock) {
    SavedStatus walk;
    UnlockStore(store);
    if (!walk.ok) walk.Restore();
  }
}

void DeleteVarRecord(RecordStore& store, DataReference reference) {
  ResetStoreStatus();
  // The whole chain first: a loop or a stray link found half-way would otherwise leave
  // sections freed twice, and the free chain would hand one section out twice.
  std::vector<int32_t> chain;
  WalkChain(store, reference,
            [&](int32_t section, const SectionTrailer&) { chain.push_back(section); });
  if (!StoreOk) return;
  for (int32_t section : chain) {
    FreeChainSection(store, section);
    if (!StoreOk) return;
  }
}

void ReadNextVarRecord(StoreFile& file, uint16_t section_length, int32_t* position, bool skip_copy,
                       void* data, uint16_t* count) {
  ResetStoreStatus();
  const int32_t length = section_length;
  if (length < kDataHeaderSize) {
    *count = 0;
    SetStoreError(kErrSectionTooShort);
    return;
  }
  if (!BufferFits(length)) {
    *count = 0;
    return;
  }
  // The next head section. Each section is read whole, so that a head is in the buffer
  // when it is found; the end of the file, or a partial section at its end, ends the scan.
  int32_t head = std::max(*position, 0) + 1;
  for (;; ++head) {
    if (int64_t{head} * length > int64_t{INT32_MAX} - length) {
      *count = 0;  // no file reaches further
      return;
    }
    ReadAt(file, head * length, length, SectionBuffer.buffer);
    if (!StoreOk) {
      if (StoreError == kErrShortRead) ResetStoreStatus();  // the file ended
      *count = 0;
      return;
    }
    if (GetInt32(SectionBuffer.buffer) == 0) break;
  }

  auto* out = static_cast<unsigned char*>(data);
  int32_t sections = -1;  // the file's whole sections, measured at the first link
  int32_t total = 0;
  int32_t links = 0;
  int skip = kHeadPayload;
  int32_t capacity = HeadCapacity(length);
  for (;;) {
    SectionTrailer trailer = DecodeSectionTrailer(SectionBuffer.buffer + TrailerOffset(length));
    if (trailer.length > capacity || total + trailer.length > kMaxVarRecordLength) {
      SetStoreError(kErrDamagedStore);
      return;
    }
    if (!skip_copy) {
      std::memcpy(out + total, SectionBuffer.buffer + skip, trailer.length);
    }
    total += trailer.length;
    if (trailer.next == 0) break;
    if (sections < 0) {
      int32_t size = 0;
      FileSize(file, &size);
      if (!StoreOk) return;
      sections = std::max(size / length - 1, 0);
    }
    if (!LinkSound(trailer.next, sections, &links)) {
      SetStoreError(kErrDamagedStore);
      return;
    }
    ReadAt(file, trailer.next * length, length, SectionBuffer.buffer);
    if (!StoreOk) {
      MapScanReadError();
      return;
    }
    skip = kContinuationPayload;
    capacity = ContinuationCapacity(length);
  }
  *count = static_cast<uint16_t>(total);
  if (!skip_copy) *position = head;
}

}  // namespace dorvik
