// The test program, for exercising a transport without a cluster.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fs/proto/security.pb.h"

namespace vesk::standin {

class FrameServer;

inline constexpr int kTestProgram = 667;

// Every reply repeats the request's message, of whatever type that is.
enum TestProcedure {
  kEcho = 1,
  kEchoData = 2,     // and its raw data
  kPatternData = 3,  // with Pattern(n) as raw data, for the request Number(n)
  kDelayedEcho = 4,  // like kEchoData, n microseconds later, for the request Number(n)
  kNeverAnswer = 5,
};

// Any message with one integer would do.
using NumberMsg = fs::AuthenticationReq;
NumberMsg Number(uint64_t n);

// Bytes that do not compress and in which a shifted or misplaced piece shows.
std::string Pattern(size_t length, uint64_t seed = 0);

// Serves the program on `server` for the rest of the server's life.
class TestProgram {
 public:
  explicit TestProgram(FrameServer& server);

  int executions() const { return *executions_; }

 private:
  std::shared_ptr<std::atomic<int>> executions_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vesk::standin
