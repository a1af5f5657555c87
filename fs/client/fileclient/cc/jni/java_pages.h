// Java's Page objects, as ranges of a file in native memory.
#pragma once

#include <jni.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <optional>

namespace vesk::fs {

// Pages that follow each other in the file, and so make one call of the client. The iovecs point
// into the pages: nothing is copied.
struct PageRun {
  static constexpr int kMaxReadPages = 64;
  static constexpr int kMaxWritePages = 16;

  uint64_t end() const { return offset + length; }

  uint64_t offset = 0;
  int length = 0;
  int pages = 0;
  std::array<iovec, kMaxReadPages> iov;
};

// Cuts an array of pages into runs. It belongs to one native call, and holds no reference.
class PageRuns {
 public:
  enum class Use { kRead, kWrite };

  // `pages` may be null.
  PageRuns(JNIEnv* env, jobjectArray pages, Use use);

  // False when the array is used up, which for a read a null element also means, or has failed.
  [[nodiscard]] bool Next(PageRun* run);

  // A page has no direct buffer, or its valid range does not lie within that; or, for a write, it
  // is null. No run includes the pages that directly precede it.
  bool failed() const { return failed_; }

 private:
  struct Range {
    uint64_t offset;
    iovec bytes;
  };

  std::optional<Range> NextPage();
  std::optional<Range> RangeOf(jobject page) const;
  bool Continues(const PageRun& run, const Range& page) const;

  JNIEnv* const env_;
  const jobjectArray pages_;
  const Use use_;
  const jsize count_;
  jsize index_ = 0;
  bool failed_ = false;
  std::optional<Range> ahead_;  // Read from the array, and in no run yet.
};

}  // namespace vesk::fs
