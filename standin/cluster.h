// A whole cluster in memory: VIZEs and file servers on loopback, over one model, with one fault
// script and one request log. File server i listens on 127.0.0.(i+1), so the first is local to the
// client, and is the master of the root container. Thread-safe.
//
//   Cluster cluster({.secure = true});
//   cluster.files().MakeFile("/a/b", "contents");
//   cluster.On(Reads()).If(About(cluster.files().Fid("/a/b"))).Once().Status(ESTALE);
//   ...
//   EXPECT_EQ(cluster.log().Count(Reads()), 2);
//
// Two clusters that are built the same way hand out the same fids.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standin/authority.h"
#include "standin/files.h"
#include "standin/frame_server.h"
#include "standin/locations.h"
#include "standin/tables.h"

namespace vesk::standin {

struct ClusterOptions {
  std::string name = "standin";
  bool secure = false;
  int servers = 3;
  int vizes = 1;
  uint16_t first_server_port = 0;  // 0: any free one
  Layout layout = {};              // of the root directory, and so of what is created below it
};

// The ways in which file servers may differ. Change them at any time.
struct FileServerSwitches {
  std::atomic<int> readdir_batch = 1000;
  std::atomic<int> scan_batch = 100;
  std::atomic<bool> pad_fid_maps = false;             // with holes, beyond the last chunk
  std::atomic<bool> compress_partial_blocks = false;  // sends a stored block whole for any part
  std::atomic<bool> answer_local_reads_remotely = false;
  std::atomic<bool> leave_next_snapshot_in_progress = false;
  // For benchmarks: a write only moves the file's size, and every block reads as
  // Pattern(8192). Sealed data is still sealed and opened.
  std::atomic<bool> discard_writes = false;
};

// For Rule::If(): the request acts on `fid`, as its file, filelet, directory, table or tablet.
std::function<bool(const Call&)> About(const fs::FidMsg& fid);

// The `creds` of a file-server or table request of any procedure.
fs::CredentialsMsg CredentialsOf(const Call& call);

class Cluster {
 public:
  explicit Cluster(ClusterOptions options = {});
  ~Cluster();

  const std::string& name() const { return options_.name; }
  bool secure() const { return options_.secure; }
  const Authority& authority() const { return authority_; }

  int server_count() const { return options_.servers; }
  int vize_count() const { return options_.vizes; }
  FrameServer& server(int i) { return *servers_.at(i); }
  FrameServer& vize(int i = 0) { return *vizes_.at(i); }

  Locations& locations() { return locations_; }
  Files& files() { return files_; }
  Tables& tables() { return tables_; }
  FileServerSwitches& switches() { return switches_; }
  uint32_t root_container() const;
  // For further services, which keep their objects in the same namespace.
  Tree& tree() { return *tree_; }

  Rule On(Procedures procedures) { return script_.On(std::move(procedures)); }
  Script& script() { return script_; }
  RequestLog& log() { return log_; }

  // Serves further procedures on every file server; Call::server tells on which.
  void Serve(const Procedures& procedures, const Handler& handler);

  // Stops a file server and gives its containers other masters. With server(i).Stop() alone, the
  // VIZE learns of the failure only from a client's report.
  void FailOver(int server);

  // What all its servers have to complain about; see FrameServer and Tables.
  std::vector<std::string> violations() const;

  // This cluster's line of the clusters file, without newline.
  std::string ConfigLine() const;

 private:
  ServerOptions OptionsFor(int id, uint32_t address);
  void StartFileServer(int id);
  void StartVize(int id);

  const ClusterOptions options_;
  const Authority authority_;
  Script script_;
  RequestLog log_;
  FileServerSwitches switches_;
  Locations locations_;
  std::unique_ptr<Tree> tree_;
  Files files_;
  Tables tables_;
  // Last, so that their threads end before anything they use.
  std::vector<std::unique_ptr<FrameServer>> servers_;
  std::vector<std::unique_ptr<FrameServer>> vizes_;
};

}  // namespace vesk::standin
