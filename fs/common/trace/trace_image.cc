// Offline decoding of a buffer that another process saved.

#include <cerrno>
#include <utility>

#include "fs/common/base/unique_fd.h"
#include "fs/common/trace/gtrace_single_thread.h"

namespace vesk::fs {
namespace {

bool LieWithin(const TraceBuffer::Offsets& offsets, uint32_t size) {
  return offsets.current <= size && offsets.next <= size && offsets.prev < size &&
         offsets.lastEntry < size;
}

int ReadImage(const char* file, uint32_t size, TraceBuffer* image) {
  const UniqueFile input(std::fopen(file, "rbe"));
  if (input == nullptr) {
    std::printf("ERROR in reading trace data. Invalid file : %s\n", file);
    return EINVAL;
  }
  if (!image->Allocate(size)) {
    std::printf("ERROR in reading trace data. Failed to allocate %u for trace buffer\n", size);
    return ENOMEM;
  }
  const size_t count = std::fread(image->bytes(), 1, size, input.get());
  if (count != size) {
    std::printf("ERROR in reading trace data. Failed to read %u bytes. instead read %ld bytes\n",
                size, static_cast<long>(count));
    return EINVAL;
  }
  return 0;
}

}  // namespace

int GTraceSingleThread::SetBuffer(const char* file, uint32_t size, uint32_t current, uint32_t next,
                                  uint32_t prev, uint32_t lastEntry) {
  const TraceBuffer::Offsets offsets{current, next, prev, lastEntry};
  if (file == nullptr || size == 0 || !LieWithin(offsets, size)) return EINVAL;
  TraceBuffer image;
  if (int err = ReadImage(file, size, &image)) return err;
  image.AdoptImage(offsets);

  takeLocks_ = false;
  Reset(size, GTraceMode::DEFAULT);
  buffer_ = std::move(image);
  return 0;
}

int GTraceSingleThread::Dump(const char* file, uint32_t lines) {
  out_.UseStdOut();
  if (int err = ReadFmts(file, lines, &imageFormats_)) return err;
  const bool complete = buffer_.VisitOldestFirst([&](const Entry& entry) {
    const char* format = LookupFmtStr(imageFormats_.data(), lines, entry.fmt);
    if (format == nullptr) {
      std::printf("No fmt string found for %p\n", static_cast<const void*>(entry.fmt));
      DumpFmts(imageFormats_.data(), lines);
      return false;
    }
    PrintLine({entry, entry.data(), format});
    return true;
  });
  out_.Flush();
  return complete ? 0 : EINVAL;
}

}  // namespace vesk::fs
