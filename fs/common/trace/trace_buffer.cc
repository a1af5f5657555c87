/*
 * Manages the block that holds a chain of trace entries: it appends entries at the end and checks
 * each offset before a walk may use it.
 */
#include "fs/common/trace/trace_buffer.h"

#include <new>
#include <utility>

#include "fs/common/base/assert.h"
#include "fs/common/trace/file_id.h"
#include "fs/common/trace/modules.h"

namespace vesk::fs {

bool TraceBuffer::Allocate(uint32_t size) {
  *this = {};
  bytes_.reset(new (std::nothrow) std::byte[size]);
  if (IsAllocated()) size_ = size;
  return IsAllocated();
}

void TraceBuffer::AdoptImage(const Offsets& offsets) {
  offsets_ = offsets;
  isImage_ = true;
}

TraceEntry* TraceBuffer::Append(uint8_t words) {
  VESK_ASSERT(HasRoomFor(words));
  auto* entry = new (&bytes_[offsets_.current]) TraceEntry;
  entry->length = words;
  // The entry takes the old newest offset as its back link and becomes the newest itself. After a
  // first entry of 2 words (64 bytes), the second lies at 64 with prevEntry 0.
  entry->prevEntry = std::exchange(offsets_.prev, offsets_.current);
  offsets_.current += TraceEntry::SizeFor(words);
  entry->nextEntry = offsets_.current;
  return entry;
}

const TraceEntry* TraceBuffer::At(uint32_t offset) const {
  if (offset % alignof(TraceEntry) != 0 || offset + sizeof(TraceEntry) > size_) return nullptr;
  const auto* entry = reinterpret_cast<const TraceEntry*>(&bytes_[offset]);
  const uint64_t end = uint64_t{offset} + TraceEntry::SizeFor(entry->length);
  // The link must pass the entry's own words, so each step forward covers at least 48 bytes and a
  // walk over a damaged image still ends.
  const bool sound = end <= entry->nextEntry && entry->nextEntry <= size_ &&
                     entry->level < TraceLevel::Total && entry->module < Module::Total &&
                     entry->source.fileId <= FileId::Total;
  return sound ? entry : nullptr;
}

}  // namespace vesk::fs
