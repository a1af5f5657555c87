// A tracer's settings and the recording of entries.

#include "fs/common/trace/gtrace_single_thread.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "fs/common/base/assert.h"
#include "fs/common/base/clock.h"

namespace vesk::fs {
namespace {

bool IsContinuousMode(uint8_t mode) {
  return mode == GTraceMode::CONTINUOUS || mode == GTraceMode::CONTINUOUS_SHORT;
}

TraceShape CountArguments(std::initializer_list<TraceArgument> arguments) {
  TraceShape shape;
  for (const TraceArgument& argument : arguments) {
    ++(argument.IsString() ? shape.strings : shape.numbers);
  }
  return shape;
}

// Strings go first, one fixed-size slot each, and the numbers follow the last slot, whatever order
// they were passed in. For the arguments 7, "a", 9 the slot of "a" is at word 0, and 7 and 9 lie
// at kTraceSlotWords and the word after it.
void StoreArguments(std::initializer_list<TraceArgument> arguments, TraceShape shape,
                    uint64_t* data) {
  uint64_t* slot = data;
  uint64_t* number = data + shape.strings * kTraceSlotWords;
  for (const TraceArgument& argument : arguments) {
    if (argument.IsString()) {
      argument.CopyStringTo(reinterpret_cast<char*>(slot));
      slot += kTraceSlotWords;
    } else {
      *number++ = argument.number();
    }
  }
}

}  // namespace

int GTraceSingleThread::Initialize(uint32_t size, uint8_t mode, bool isFileClient,
                                   const char* logFile, uint32_t maxLogSize) {
  VESK_ASSERT(std::string_view(FileIdInfo[FileId::Total]) == "Total");
  // Set before the call to Lock, which reads it to decide whether to take the mutex.
  takeLocks_ = isFileClient;
  const auto lock = Lock();
  if (logFile == nullptr) {
    out_.UseStandardStream();
  } else if (int err = out_.OpenLogFile(logFile, maxLogSize)) {
    return err;
  }
  // Reached only once the output is in place, so a log file that cannot be opened leaves the
  // buffers, mode and header as they were.
  Reset(size, mode);
  return 0;
}

// Expects the caller to hold the lock. Both buffers are released here, and MakeRoomFor allocates a
// new one of traceBufSize_ bytes for the next entry.
void GTraceSingleThread::Reset(uint32_t size, uint8_t mode) {
  traceBufSize_ = std::max(size, kMinBufferSize);
  buffer_ = {};
  oldBuffer_ = {};
  imageFormats_.clear();
  mode_ = mode;
  header_.reset();
  prevTime_ = {};
  prevTimeIsFull_ = false;
  prevTimeBuffer_[0] = '\0';
}

void GTraceSingleThread::SetHeader(const char* host, uint32_t ip, uint32_t port, uint32_t pid,
                                   const char* prg, const char* custmsg) {
  // The texts are copied before the lock is taken, which keeps these allocations out of the
  // critical section.
  Header header{.hostname = host != nullptr ? host : "NULL",
                .ip = ip,
                .port = port,
                .pid = pid,
                .program = prg != nullptr ? prg : "NULL",
                .custmsg = std::nullopt,
                .startTime = Clock::TimeOfDay()};
  if (custmsg != nullptr) header.custmsg = custmsg;
  const auto lock = Lock();
  header_ = std::move(header);
}

void GTraceSingleThread::SetMode(uint8_t mode) {
  const auto lock = Lock();
  if (mode == mode_) return;
  if (IsContinuousMode(mode)) {
    out_.Flush();
    std::fputs(mode == GTraceMode::CONTINUOUS ? "Setting continuous mode\n"
                                              : "Setting continuous short mode\n",
               out_.get());
    PrintHeader(/*formatTime=*/true);
    // The mutex is already held and is not recursive, so Dump must not lock it again.
    Dump(/*shouldLock=*/false);
  } else {
    std::fputs("Unsetting continuous mode\n", out_.get());
    out_.Flush();
    // IsContinuous still answers for the old mode, because mode_ is assigned last. A change
    // between two modes that are not continuous therefore keeps the waiting entries.
    if (IsContinuous()) DiscardEntries();  // They have been printed.
  }
  mode_ = mode;
}

void GTraceSingleThread::SetTraceLevel(int module, int level, CallbackFunc* cb, void* cbarg) {
  std::fprintf(stderr, "SetTrace(%d, %d)", module, level);
  // The range is checked on the full int, before the cast to uint8_t could turn a level of 256
  // into 0.
  const bool known =
      module >= 0 && module < Module::Total && level >= 0 && level < TraceLevel::Total;
  if (known) ModuleInfo[module].SetLevel(static_cast<uint8_t>(level));
  cb(cbarg, known ? 0 : -EINVAL);
}

int GTraceSingleThread::Resize(uint32_t size) {
  if (size < kMinBufferSize) return EINVAL;
  const auto lock = Lock();
  if (size == traceBufSize_) return 0;
  // The new buffer is allocated before anything is changed, so on ENOMEM the tracer goes on with
  // its old buffer and size.
  TraceBuffer resized;
  if (!resized.Allocate(size)) {
    std::fprintf(stderr, "ERROR Failed to allocate new buffer of size %u while resizing", size);
    return ENOMEM;
  }
  // The current buffer, with its waiting entries, becomes the old one. Whatever oldBuffer_ held
  // until now is freed, so two calls without a dump between them lose the entries from before the
  // first.
  oldBuffer_ = std::exchange(buffer_, std::move(resized));
  traceBufSize_ = size;
  std::fprintf(out_.get(), "****** Resizing trace buffer new size is %d bytes.\n",
               static_cast<int>(size));
  out_.Flush();
  return 0;
}

void GTraceSingleThread::SetFile(FILE* fp) {
  const auto lock = Lock();
  out_.SetFile(fp);
}

void GTraceSingleThread::Record(const TraceStatement& statement,
                                std::initializer_list<TraceArgument> arguments) {
  const TraceShape shape = CountArguments(arguments);
  uint64_t* data = nullptr;
  // From here until FlushEntry the mutex is held if the tracer takes locks. Nothing in between may
  // return early or call a method that locks.
  Entry* entry = AllocEntry(static_cast<uint8_t>(shape.Words()), &data);
  if (entry == nullptr) return;
  entry->level = statement.level;
  entry->module = statement.module;
  entry->type = statement.type;
  entry->source = {statement.fileId, statement.line};
  // Read under the lock, so threads stamp their entries in the order in which they reserved them.
  entry->timestamp = Clock::TimeOfDay();
  entry->userDefID = statement.uid;
  entry->fmt = statement.fmt;
  StoreArguments(arguments, shape, data);
  FlushEntry(entry, data, /*forceFlush=*/statement.level <= TraceLevel::Err);
}

TraceEntry* GTraceSingleThread::AllocEntry(uint8_t len, uint64_t** data) {
  auto lock = Lock();
  if (!MakeRoomFor(len)) return nullptr;
  Entry* entry = buffer_.Append(len);
  *data = entry->data();
  // Gives up ownership without unlocking: the mutex stays locked for FlushEntry to adopt. On the
  // null return above, the destructor of the lock frees it instead.
  lock.release();
  return entry;
}

bool GTraceSingleThread::MakeRoomFor(uint8_t words) {
  // Our own entries cannot share a buffer with an image's, whose format addresses are foreign.
  const bool needsBuffer = !buffer_.IsAllocated() || buffer_.IsImage();
  // The size is the one last set by Reset or Resize, so a failed allocation is simply tried again
  // by the next entry.
  if (needsBuffer && !buffer_.Allocate(traceBufSize_)) {
    std::fprintf(stderr, "ERROR Failed to allocate %u for trace buffer\n", traceBufSize_);
    std::fflush(stderr);
    return false;
  }
  // A full buffer is printed and emptied to make room, under the lock that AllocEntry has taken.
  if (!buffer_.HasRoomFor(words)) Dump(/*shouldLock=*/false);
  return true;
}

// Must run on the thread that called AllocEntry, since a std::mutex may be unlocked only by the
// thread that locked it.
void GTraceSingleThread::FlushEntry(Entry* e, uint64_t* data, bool forceFlush) {
  // Taken over from AllocEntry, so that whatever happens here leaves the tracer free.
  const auto lock =
      takeLocks_ ? std::unique_lock(traceMtx_, std::adopt_lock) : std::unique_lock<std::mutex>();
  if (mode_ == GTraceMode::CONTINUOUS) PrintLine({*e, data, e->fmt});
  if (mode_ == GTraceMode::CONTINUOUS_SHORT) PrintShortLine({*e, data, e->fmt});
  // Still under the lock, or another thread could rotate the stream away meanwhile.
  if (forceFlush && IsContinuous()) {
    out_.Flush();
  } else if (forceFlush) {
    Dump(/*shouldLock=*/false);
  }
}

void GTraceSingleThread::DiscardEntries() {
  buffer_.Clear();
  oldBuffer_ = {};
}

std::unique_lock<std::mutex> GTraceSingleThread::Lock(bool wanted) {
  // The empty lock owns no mutex, so callers can destroy or release it in the same way as a real
  // one.
  return wanted && takeLocks_ ? std::unique_lock(traceMtx_) : std::unique_lock<std::mutex>();
}

bool GTraceSingleThread::IsContinuous() const { return IsContinuousMode(mode_); }

}  // namespace vesk::fs
