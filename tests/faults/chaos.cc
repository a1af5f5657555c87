#include "tests/faults/chaos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "fs/client/fileclient/cc/location/cluster_binder.h"
#include "fs/common/config/vize_status.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/call_timer.h"
#include "fs/rpc/rpc_thr.h"
#include "tests/faults/table_worker.h"

namespace vesk::test {
namespace {

using standin::Break;
using standin::Call;
using standin::FrameServer;
using standin::Procedures;
using standin::Reply;

constexpr std::chrono::milliseconds kLongestDelay{4};
// No server knows it, so it is rejected: the cheapest answer there is.
constexpr uint16_t kPingProcedure = 0x7fff;

void OnRpcThread(const std::function<void()>& job) {
  EXPECT_EQ(fs::RpcThr::RunOnRpcThread(job), 0);
}

Procedures TableReads() { return Procedures(fs::GetProc).Or(fs::ScanProc); }
bool ReturnsData(const Call& call) {
  return standin::Reads().Contains(call) || TableReads().Contains(call);
}
bool IsInSession(const Call& call) { return !standin::Handshakes().Contains(call); }
bool IsForVize(const Call& call) { return call.program() == fs::VizeProgramId; }
bool IsForFileServer(const Call& call) { return IsInSession(call) && !IsForVize(call); }
// Calls through shared memory have no time-out, and a ping may be waiting behind a handshake.
bool CanTimeOut(const Call& call) { return IsInSession(call) && !call.header.donottimeout(); }

void FlipBit(std::string& bytes, size_t from, size_t to, Dice& dice) {
  if (from < to) bytes[from + dice.Below(to - from)] ^= static_cast<char>(1 << dice.Below(8));
}

}  // namespace

Chaos::Chaos(standin::Cluster& cluster, std::vector<std::string> tables, uint64_t seed)
    : cluster_(cluster),
      tables_(std::move(tables)),
      seed_(seed),
      dice_{seed},
      upheavals_{{"moved master", &Chaos::MoveMaster},
                 {"split", &Chaos::SplitTablets},
                 {"merge", &Chaos::MergeTablets},
                 {"crashed file server", &Chaos::CrashFileServer},
                 {"VIZE failover", &Chaos::FailOverVize}} {
  if (cluster.secure()) upheavals_.push_back({"offered key", &Chaos::RenewKeys});
  for (size_t i = 1; i < upheavals_.size(); ++i) {
    std::swap(upheavals_[i], upheavals_[dice_.Below(i + 1)]);
  }
  const standin::Volume volume = cluster.locations().FindVolume(standin::kRootVolume).value();
  containers_ = volume.data_containers;
  containers_.push_back(volume.root_container);

  OnRpcThread(fs::CallTimer::HoldForTest);
  fs::RpcBinding::SetTimeoutSeconds(1);
}

// ---- Faults of single calls

void Chaos::DisturbCalls() {
  BreakConnections();
  WithholdReplies();
  CorruptReplies();
  RefuseCalls();
}

// The fault meets one in `period` of the calls that suit it, at irregular but bounded intervals.
standin::Rule Chaos::AddFault(const char* name, size_t period, Procedures procedures,
                              CallTest suits) {
  standin::Rule rule = cluster_.On(std::move(procedures));
  rule.If([](const Call& call) { return call.procedure() != kPingProcedure; });
  if (suits) rule.If(std::move(suits));

  Dice dice{seed_, faults_.size()};
  const size_t firstWait = dice.Below(period);
  rule.If([this, period, dice, wait = firstWait](const Call& call) mutable {
    if (call.arrival == lastDisturbed_ || wait-- > 0) return false;
    wait = dice.Below(2 * period);
    lastDisturbed_ = call.arrival;
    return true;
  });
  return faults_.emplace_back(name, rule).second;
}

void Chaos::BreakConnections() {
  constexpr size_t kSomeData = 20'000;
  const auto somewhere = static_cast<ptrdiff_t>(dice_.Length(kSomeData));
  AddFault("reset within a request", 150).BreakRequest(Break::kReset, somewhere);
  AddFault("reset before a reply", 100).BreakReply(Break::kReset);
  AddFault("close within a reply", 150).BreakReply(Break::kClose, -somewhere);
  AddFault("reset within data", 30, {}, ReturnsData).BreakReply(Break::kReset, -1);
}

void Chaos::WithholdReplies() {
  AddFault("dropped reply", 100, {}, CanTimeOut).DropReply();
  AddFault("lost request", 150, {}, CanTimeOut).Ignore();
  AddFault("duplicate reply", 80, {}, IsInSession).Duplicate();
  // These are overtaken by later calls, and some come after their time-out.
  AddFault("delayed read", 15, {}, ReturnsData).RandomDelay(kLongestDelay, seed_);
  // These hold up their connection.
  AddFault("slow reply", 100).Edit([](const Call&, Reply&) {
    std::this_thread::sleep_for(kLongestDelay);
  });
}

// Only what a client is able to notice. Rows travel without a checksum unless they are sealed, and
// the lengths in a frame's prefix always do.
void Chaos::CorruptReplies() {
  const auto diceFor = [seed = seed_](const std::string& bytes) {
    return Dice{seed, std::hash<std::string>()(bytes)};
  };
  const auto flipData = [diceFor](std::string& data) {
    Dice dice = diceFor(data);
    FlipBit(data, 0, data.size(), dice);
  };
  const size_t prefix = cluster_.secure() ? standin::kSecurePrefixSize : standin::kPlainPrefixSize;

  AddFault("flipped bit in a frame", 100, {}, std::not_fn(ReturnsData))
      .EditBytes([diceFor, prefix](std::string& frame) {
        Dice dice = diceFor(frame);
        FlipBit(frame, prefix, frame.size(), dice);
      })
      .BreakReply(Break::kClose, standin::kAfterLastByte);
  AddFault("garbled message", 150).Garble();
  AddFault("flipped bit in a file", 10, standin::Reads()).EditData(flipData);
  if (cluster_.secure()) AddFault("flipped bit in rows", 15, TableReads()).EditData(flipData);
  AddFault("short data", 30, {}, ReturnsData).EditData([](std::string& data) {
    data.resize(data.size() / 2);
  });
}

void Chaos::RefuseCalls() {
  AddFault("busy server", 60, {}, IsForFileServer).Status(ENAVAIL);
  AddFault("no master", 120, {}, IsForFileServer).Status(ESRCH);
  AddFault("VIZE not master", 15, {}, IsForVize).Status(fs::kVizeNotMaster);
  AddFault("busy rows", 12, fs::PutProc).Answer(cluster_.tables().RowStatuses({EAGAIN, 0, EAGAIN}));
  // No retry mends these, so even a hard mount has failures to report.
  AddFault("failed write", 50, standin::Writes()).Status(ENOSPC);
  AddFault("failed put", 30, fs::PutProc).Status(EIO);
}

// ---- Changes of the cluster

void Chaos::Upheave() {
  RestartCluster();
  (this->*upheavals_[upheavalsMade_++ % upheavals_.size()].make)();
}

void Chaos::MoveMaster() {
  const uint32_t cid = dice_.Pick(containers_);
  const int master = cluster_.locations().GetContainer(cid).master;
  cluster_.locations().MoveMaster(cid, (master + 1) % cluster_.server_count());
}

void Chaos::SplitTablets() {
  for (const std::string& table : tables_) {
    splits_ += cluster_.tables().Split(table, TableWorker::AnyKey(dice_));
  }
}

void Chaos::MergeTablets() {
  using enum standin::Tables::Survivor;
  for (const std::string& table : tables_) {
    const std::string key = TableWorker::AnyKey(dice_);
    merges_ += cluster_.tables().Merge(table, key, dice_.OneIn(2) ? kLeft : kRight);
  }
}

void Chaos::RenewKeys() {
  for (FrameServer* server : AllServers()) server->OfferNextKey();
}

// The VIZE learns of it only from the client.
void Chaos::CrashFileServer() {
  crashedServer_ = static_cast<int>(dice_.Below(cluster_.server_count()));
  RestoreReplicas();
  Crash(cluster_.server(*crashedServer_));
}

void Chaos::FailOverVize() {
  Crash(cluster_.vize(masterVize_));
  masterVize_ = (masterVize_ + 1) % cluster_.vize_count();
}

// The client cannot send anything again before the server's threads have ended.
void Chaos::Crash(FrameServer& server) {
  OnRpcThread([&] { server.StopAndWait(); });
}

// Each failure report costs a container a replica.
void Chaos::RestoreReplicas() {
  for (const uint32_t cid : containers_) {
    cluster_.locations().EditContainer(cid, [&](standin::Container& container) {
      for (int server = 0; server < cluster_.server_count(); ++server) {
        const bool listed = std::count(container.servers.begin(), container.servers.end(), server);
        if (!listed && server != crashedServer_) container.servers.push_back(server);
      }
    });
  }
}

void Chaos::StopCluster() {
  for (FrameServer* server : AllServers()) Crash(*server);
  PingAll();
  OnRpcThread([] {});  // Sockets are closed at the end of the turn.
}

void Chaos::RestartCluster() {
  for (FrameServer* server : AllServers()) server->Restart();
  crashedServer_.reset();
  RestoreReplicas();
}

void Chaos::Calm() {
  cluster_.script().Clear();
  RestartCluster();
  PingAll();
}

// ---- Time-outs

// A call lives through one tick and fails at the next. The pings between the two queue up behind
// it, so it is not merely waiting for a server that has had no processor.
void Chaos::TimeOutUnansweredCalls() {
  RestoreReplicas();
  PingAll();
  OnRpcThread(fs::CallTimer::Tick);
}

void Chaos::PingAll() {
  const fs::ClusterBinder binder(cluster_.name().c_str());
  const auto ping = [&](const FrameServer& server, uint16_t program) {
    fs::FidMsg nothing;
    EXPECT_NE(fs::RpcThr::SendRequest(binder.GetBindingTo(server.address(), server.port()), program,
                                      kPingProcedure, &nothing, &nothing),
              0);
  };
  for (int i = 0; i < cluster_.server_count(); ++i) {
    ping(cluster_.server(i), fs::FileServerProgramId);
  }
  for (int i = 0; i < cluster_.vize_count(); ++i) ping(cluster_.vize(i), fs::VizeProgramId);
}

std::vector<FrameServer*> Chaos::AllServers() const {
  std::vector<FrameServer*> all;
  for (int i = 0; i < cluster_.server_count(); ++i) all.push_back(&cluster_.server(i));
  for (int i = 0; i < cluster_.vize_count(); ++i) all.push_back(&cluster_.vize(i));
  return all;
}

std::vector<std::string> Chaos::Unfired() const {
  std::vector<std::string> names;
  for (const auto& [name, rule] : faults_) {
    if (rule.hits() == 0) names.emplace_back(name);
  }
  for (size_t i = upheavalsMade_; i < upheavals_.size(); ++i)
    names.emplace_back(upheavals_[i].name);
  if (splits_ == 0) names.emplace_back("new tablet");
  if (merges_ == 0) names.emplace_back("retired tablet");
  const std::vector<FrameServer*> servers = AllServers();
  const auto hasNewKey = [](const FrameServer* server) { return server->key_changes() > 0; };
  if (cluster_.secure() && std::none_of(servers.begin(), servers.end(), hasNewKey)) {
    names.emplace_back("renewed key");
  }
  return names;
}

}  // namespace vesk::test
