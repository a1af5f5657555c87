// Everything that goes wrong in a cluster while a workload runs.
//
// Requests carry no identity, so a server cannot tell one that its client has given up on. If it
// carried that out late, on top of newer data, no client could help it. So the faults here never
// let that happen: updates are executed in the order of their connection, and a call times out, or
// loses its connection, only after its server has executed it or has forgotten it for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standin/cluster.h"
#include "tests/faults/dice.h"

namespace vesk::test {

// For one thread. The cluster needs two VIZEs, and the process a client of it. From the
// construction on, calls time out only through TimeOutUnansweredCalls().
class Chaos {
 public:
  Chaos(standin::Cluster& cluster, std::vector<std::string> tables, uint64_t seed);
  ~Chaos() { cluster_.script().Clear(); }

  // From now on some calls, chosen by the seed, meet one fault each.
  void DisturbCalls();
  // Makes the next change to the cluster, after restarting what the last one has stopped.
  void Upheave();
  // Fails the calls that were waiting at the previous use, and are still.
  void TimeOutUnansweredCalls();
  // Ends all faults.
  void Calm();

  // Stops every server, and returns once the client has let go of its connections.
  void StopCluster();
  void RestartCluster();

  // The names of the faults that have yet to happen.
  std::vector<std::string> Unfired() const;

 private:
  using CallTest = std::function<bool(const standin::Call&)>;

  struct Upheaval {
    const char* name;
    void (Chaos::*make)();
  };

  standin::Rule AddFault(const char* name, size_t period, standin::Procedures procedures = {},
                         CallTest suits = nullptr);
  void BreakConnections();
  void WithholdReplies();
  void CorruptReplies();
  void RefuseCalls();

  void MoveMaster();
  void SplitTablets();
  void MergeTablets();
  void RenewKeys();
  void CrashFileServer();
  void FailOverVize();

  void Crash(standin::FrameServer& server);
  void RestoreReplicas();
  void PingAll();
  std::vector<standin::FrameServer*> AllServers() const;

  standin::Cluster& cluster_;
  const std::vector<std::string> tables_;
  const uint64_t seed_;
  Dice dice_;
  std::vector<uint32_t> containers_;

  std::vector<std::pair<const char*, standin::Rule>> faults_;
  // When the last call to meet a fault arrived, so that it meets no other. The script guards it.
  std::chrono::steady_clock::time_point lastDisturbed_;

  std::vector<Upheaval> upheavals_;
  size_t upheavalsMade_ = 0;
  std::optional<int> crashedServer_;
  int masterVize_ = 0;
  int splits_ = 0;
  int merges_ = 0;
};

}  // namespace vesk::test
