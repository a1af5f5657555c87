#include "fs/common/trace/log_stream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "fs/common/base/errors.h"

namespace vesk::fs {
namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
constexpr size_t kMaxLogFileNameLength = 1023;
constexpr uint32_t kMinLogFiles = 5;
constexpr uint32_t kLargestLogFileMiB = 2048;
constexpr off_t kMiB = 1 << 20;
constexpr int kSizeChecksSkipped = 10000;

// Returns 0 or a positive error number. Terminals, pipes and devices are not ours to change.
int RestrictToOwner(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  return S_ISREG(status.st_mode) && fchmod(fd, kOwnerOnly) != 0 ? errno : 0;
}

void BufferFully(FILE* stream) {
  // Left to find a buffer itself, a standard stream that has been used unbuffered keeps its one
  // byte. Other streams may outlive any buffer of ours.
  static char stdoutBuffer[LogStream::kFlushBufferSize];
  static char stderrBuffer[LogStream::kFlushBufferSize];
  char* buffer = stream == stdout ? stdoutBuffer : stream == stderr ? stderrBuffer : nullptr;
  std::setvbuf(stream, buffer, _IOFBF, LogStream::kFlushBufferSize);
}

void FlushStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

LogStream::Limits LogStream::Limits::For(uint32_t maxLogSize) {
  const uint32_t files = std::max(kMinLogFiles, maxLogSize / kLargestLogFileMiB);
  return {files, std::max(1U, maxLogSize / files)};
}

int LogStream::OpenLogFile(const char* name, uint32_t maxLogSize) {
  logFileName_.assign(name, strnlen(name, kMaxLogFileNameLength));
  SwitchTo(standard_);
  shouldRotateLog_ = Open(O_APPEND, "a");
  limits_ = Limits::For(maxLogSize);
  lineCount_ = kSizeChecksSkipped;  // The file may be full already.
  return shouldRotateLog_ ? 0 : EINVAL;
}

void LogStream::UseStandardStream() {
  SwitchTo(standard_);
  BufferFully(standard_);
  shouldRotateLog_ = false;
}

void LogStream::SetFile(FILE* fp) {
  if (fp == nullptr || fp == logFile_.get()) return;
  SwitchTo(fp);
  BufferFully(fp);
  const int fd = fileno(fp);
  if (fd < 0) {
    std::fputs(
        "Unable to change file permissions as                   fileno operation failed on the "
        "stream",
        stderr);
  } else if (int err = RestrictToOwner(fd)) {
    std::fprintf(stderr, "Failed to set file permissions with err %s %d\n", STRERROR(err), err);
  }
}

void LogStream::UseStdOut() {
  SwitchTo(stdout);
  shouldRotateLog_ = false;
}

bool LogStream::IsLogFileReachedLimit() {
  if (lineCount_ < kSizeChecksSkipped) {
    ++lineCount_;
    return false;
  }
  lineCount_ = 0;
  const int fd = fileno(outfp_);
  struct stat status;
  return fd > 0 && fstat(fd, &status) == 0 && status.st_size / kMiB >= limits_.maxSizePerLogFile;
}

bool LogStream::RotateLog() {
  // The names are made while the file is still ours: a tracer never throws, so a rotation that
  // finds no memory for them is put off, and the lines go on in the same file.
  std::string newest;
  try {
    RenameOldLogFiles();
    newest = OldLogFileName(1);
  } catch (const std::bad_alloc&) {
    std::fputs("ERROR No memory to rotate the log file\n", stderr);
    return false;
  }
  Flush();
  SwitchTo(standard_);
  const bool renamed = std::rename(logFileName_.c_str(), newest.c_str()) == 0;
  if (!renamed) {
    std::fprintf(stderr, "ERROR (%s) Failed to rotate logfile %s to new logfile %s\n",
                 STRERROR(errno), logFileName_.c_str(), newest.c_str());
    FlushStandardStreams();
  }
  if (!(renamed ? Open(O_TRUNC, "w") : Open(O_APPEND, "a"))) UseStandardStream();
  return renamed;
}

bool LogStream::Open(int flags, const char* mode) {
  const char* name = logFileName_.c_str();
  UniqueFd fd(open(name, O_WRONLY | O_CREAT | O_CLOEXEC | flags, kOwnerOnly));
  if (fd) logFile_.reset(fdopen(fd.get(), mode));
  if (logFile_ == nullptr) {
    std::fprintf(stderr, "ERROR(%s) Failed to create log file %s for trace buffer\n",
                 STRERROR(errno), name);
    FlushStandardStreams();
    return false;
  }
  // The file may have existed with wider permissions.
  if (int err = RestrictToOwner(fd.release())) {
    std::fprintf(stderr, "Failed to set permissions to file %s, err %s %d\n", name, STRERROR(err),
                 err);
  }
  outfp_ = logFile_.get();
  std::setvbuf(outfp_, fileBuffer_, _IOFBF, sizeof fileBuffer_);
  return true;
}

void LogStream::SwitchTo(FILE* fp) {
  logFile_.reset();
  outfp_ = fp;
}

void LogStream::RenameOldLogFiles() const {
  // A young log lacks the older files, so failures are expected.
  for (uint32_t age = limits_.maxNumOfLogFiles - 1; age > 1; --age) {
    std::rename(OldLogFileName(age - 1).c_str(), OldLogFileName(age).c_str());
  }
}

std::string LogStream::OldLogFileName(uint32_t age) const {
  return logFileName_ + '.' + std::to_string(age);
}

}  // namespace vesk::fs
