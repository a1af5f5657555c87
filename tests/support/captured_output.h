#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fs/common/base/unique_fd.h"

namespace vesk::test {

// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(std::string_view text);

// Collects what any thread writes to a standard stream while this object lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(FILE* stream);
  ~CapturedOutput();

  // Everything so far, after flushing the stream.
  std::string Text() const;
  std::vector<std::string> Lines() const { return SplitLines(Text()); }
  bool Contains(std::string_view part) const { return Text().find(part) != std::string::npos; }

  // Only what the writers have flushed themselves.
  std::string FlushedText() const;

 private:
  FILE* stream_;
  fs::UniqueFd saved_;
  fs::UniqueFd capture_;
};

struct CapturedStderr : CapturedOutput {
  CapturedStderr() : CapturedOutput(stderr) {}
};

// GoogleTest reports failures on standard output, so take the text and let this go before checking.
struct CapturedStdout : CapturedOutput {
  CapturedStdout() : CapturedOutput(stdout) {}
};

}  // namespace vesk::test
