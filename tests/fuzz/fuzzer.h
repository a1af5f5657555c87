// What a fuzzer defines, and what it has to work with. Run one by hand with a corpus directory,
// which gets its seeds, or with the file of a finding:
//
//   build/fuzz/fuzzers/cells build/fuzz/runs/cells/corpus
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fs/common/base/assert.h"
#include "fs/common/base/unique_fd.h"
#include "tests/fuzz/input.h"

namespace vesk::fuzz {

// Well-formed inputs that reach the deep code, for the mutations to start from.
std::vector<Seed> Seeds();

// Gives the library one input. Besides the sanitizers, VESK_ASSERT judges what comes of it.
void Examine(Input& input);

// Overwrites fields of a sound message with as many of `fields` as parse.
template <typename Message>
void Merge(const std::string& fields, Message* message) {
  Message parsed;
  static_cast<void>(parsed.ParsePartialFromString(fields));
  message->MergeFrom(parsed);
}

// A file without a disk, for the parsers that take a path.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view contents);

  const char* path() const { return path_.c_str(); }

 private:
  fs::UniqueFd fd_;
  std::string path_;
};

}  // namespace vesk::fuzz
