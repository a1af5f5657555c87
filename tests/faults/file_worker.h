#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "standin/files.h"
#include "tests/faults/dice.h"
#include "tests/support/held_clock.h"

namespace vesk::test {

// One thread's use of files through the C API, held against a model of what they must contain. It
// has a directory of its own, and a stripe of one file that all workers write to.
//
// An operation returns false when the library has reported a failure, which it may. A wrong result
// fails the test.
class FileWorker {
 public:
  // Makes what `workers` of them need.
  static void Prepare(standin::Files& files, int workers);

  FileWorker(hdfsFS fs, standin::Files& files, HeldClock& clock, int id, Dice& dice);

  bool DoSomething();
  // Closes what is open.
  void Finish();
  // For a cluster without faults, in which nothing may fail.
  void ExpectAllReadable();

 private:
  struct Range {
    size_t offset;
    size_t length;
  };

  struct File {
    std::string path;
    std::string contents = {};               // With every write that was accepted.
    std::vector<Range> unacknowledged = {};  // Written since the last flush.
    size_t acknowledgedSize = 0;
    hdfsFile writer = nullptr;
  };

  bool Create();
  bool Reopen(File& file, bool truncate);
  bool Write(File& file);
  bool Flush(File& file);
  bool Close(File& file);
  bool Read(File& file, Range range);
  bool Rename(File& file);
  bool Delete(File& file);
  bool List();
  bool WriteStripe();

  bool Acknowledge(File& file, bool flushed);
  void ExpectAcknowledgedBytes(const File& file);
  void Relearn();
  std::string NewPath();
  std::string_view SomeBytes(size_t most);

  const hdfsFS fs_;
  standin::Files& stored_;
  HeldClock& clock_;
  const int id_;
  Dice& dice_;
  const std::string directory_;
  std::vector<File> files_;
  int namesUsed_ = 0;
};

}  // namespace vesk::test
