#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vesk::fs {

struct SourceInfo {
  uint16_t fileId;
  uint16_t lineNo;
};

// The head of a recorded statement; `length` data words follow it. Saved images have this layout.
struct TraceEntry {
  static constexpr uint32_t SizeFor(uint8_t words) {
    return sizeof(TraceEntry) + words * sizeof(uint64_t);
  }
  uint64_t* data() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* data() const { return reinterpret_cast<const uint64_t*>(this + 1); }

  uint8_t level;
  uint8_t module;
  uint8_t length;
  uint8_t type;  // A code of TraceShape.
  SourceInfo source;
  uint32_t nextEntry;  // The offset just past this entry.
  uint32_t prevEntry;  // The offset of the one before; 0 for the first.
  timeval timestamp;
  uint64_t userDefID;
  const char* fmt;  // An address in the process that recorded the entry.
};

static_assert(sizeof(TraceEntry) == 48 && offsetof(TraceEntry, timestamp) == 16);

// A chain of entries in one block of memory. It may be an image that another process saved, so the
// walks trust nothing in it. Not thread-safe.
class TraceBuffer {
 public:
  // Where the entries lie. An image travels with these.
  struct Offsets {
    uint32_t current = 0;  // Just past the newest entry.
    uint32_t next = 0;
    uint32_t prev = 0;  // Of the newest entry.
    // A server's tracer wraps around, which leaves an older chain above `current`. This is the
    // offset of that chain's newest entry, or 0.
    uint32_t lastEntry = 0;
  };

  // Makes this an empty buffer of `size` bytes. False when there is no memory.
  [[nodiscard]] bool Allocate(uint32_t size);
  bool IsAllocated() const { return bytes_ != nullptr; }
  std::byte* bytes() const { return bytes_.get(); }
  const Offsets& offsets() const { return offsets_; }

  // Declares that bytes() has been filled with an image.
  void AdoptImage(const Offsets& offsets);
  bool IsImage() const { return isImage_; }

  bool HasRoomFor(uint8_t words) const {
    return uint64_t{offsets_.current} + TraceEntry::SizeFor(words) < size_;
  }
  // Links a new entry in and leaves its other fields to the caller. There must be room.
  TraceEntry* Append(uint8_t words);
  void Clear() { offsets_ = {}; }

  // Null unless a whole entry lies there, with ids that index our tables and a link that advances.
  const TraceEntry* At(uint32_t offset) const;

  // Both call `visit(entry)` until it returns false, and return whether they got to the end.

  template <typename Visit>
  bool VisitOldestFirst(Visit visit) const {
    for (uint32_t offset = 0; offset < offsets_.current;) {
      const TraceEntry* entry = At(offset);
      if (entry == nullptr || !visit(*entry)) return false;
      offset = entry->nextEntry;
    }
    return true;
  }

  template <typename Visit>
  bool VisitNewestFirst(Visit visit) const {
    return VisitDownwards(offsets_.prev, 0, offsets_.current, visit) &&
           (offsets_.lastEntry == 0 ||
            VisitDownwards(offsets_.lastEntry, offsets_.current, size_, visit));
  }

 private:
  // Follows the links back while they fall and stay in [low, high).
  template <typename Visit>
  bool VisitDownwards(uint32_t offset, uint32_t low, uint32_t high, Visit& visit) const {
    while (offset >= low && offset < high) {
      const TraceEntry* entry = At(offset);
      if (entry == nullptr || !visit(*entry)) return false;
      high = offset;
      offset = entry->prevEntry;
    }
    return true;
  }

  std::unique_ptr<std::byte[]> bytes_;
  uint32_t size_ = 0;
  Offsets offsets_;
  bool isImage_ = false;
};

}  // namespace vesk::fs
