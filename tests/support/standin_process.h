#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vesk::test {

// The vesk-standin program in a process of its own, for what must not share a process with its
// server. While it lives, VESK_HOME and VESK_TICKETFILE_LOCATION lead to it. The program dies with
// the thread that started it.
class StandinProcess {
 public:
  // `program` is its path, and `options` follow --home. Returns once the cluster is ready; throws
  // when it never gets there.
  explicit StandinProcess(const std::string& program, std::vector<std::string> options = {});
  ~StandinProcess() { Stop(); }

  const TempDir& home() const { return home_; }

  // Asks the program to end, and waits for that. True when it ended with status 0.
  bool Stop();

 private:
  TempInstallDir home_;
  ScopedEnv ticket_location_{"VESK_TICKETFILE_LOCATION", home_.Path("ticket")};
  pid_t pid_ = -1;
};

}  // namespace vesk::test
