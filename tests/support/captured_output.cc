/*
 * Points a standard stream's descriptor at an anonymous in-memory file while the object lives, and
 * reads that file back on request. Captures of one stream must end in reverse order of their
 * start, since each puts back the descriptor it found.
 */
#include "tests/support/captured_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>

#include "fs/common/base/assert.h"

namespace vesk::test {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream stream{std::string(text)};
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

CapturedOutput::CapturedOutput(FILE* stream)
    : stream_(stream),
      saved_(fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0)),
      capture_(memfd_create("captured-output", MFD_CLOEXEC)) {
  VESK_ASSERT(saved_ && capture_);
  // Appending keeps writers that bypass the stream from overwriting each other.
  fcntl(capture_.get(), F_SETFL, O_APPEND);
  // Text buffered before the capture belongs to the old target; flushed after the switch, it would
  // turn up in the capture.
  std::fflush(stream_);
  dup2(capture_.get(), fileno(stream_));
}

CapturedOutput::~CapturedOutput() {
  std::fflush(stream_);
  dup2(saved_.get(), fileno(stream_));
}

std::string CapturedOutput::Text() const {
  std::fflush(stream_);
  return FlushedText();
}

std::string CapturedOutput::FlushedText() const {
  std::string text;
  char chunk[BUFSIZ];
  while (true) {
    // The offset is the length read so far, so every call starts at the first byte and consumes
    // nothing.
    const ssize_t count = pread(capture_.get(), chunk, sizeof chunk, std::ssize(text));
    if (count <= 0) return text;
    text.append(chunk, count);
  }
}

}  // namespace vesk::test
