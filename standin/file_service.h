// The procedures of the file-server program. Each function below makes `server` serve one group of
// them over `cluster`, which must outlive it.
#pragma once

#include <mutex>

#include "standin/cluster.h"
#include "standin/tree.h"

namespace vesk::standin {

void ServeNamespace(FrameServer& server, Cluster& cluster);
void ServeVolumes(FrameServer& server, Cluster& cluster);
void ServeStores(FrameServer& server, Cluster& cluster);
void ServeFileData(FrameServer& server, Cluster& cluster);

// What a procedure has at hand. Results are 0 or the status to answer with.
struct Visit {
  int Open(const fs::FidMsg& fid, Access access, int permissions, Node** node) const {
    return tree.Open(server, fid, access, user, permissions, node);
  }
  // Makes a named node. With EEXIST, `node` is the one that has the name.
  int Create(const fs::FidMsg& parent, const std::string& name, fs::FileType type,
             const fs::SetattrMsg& attributes, Node** node) const;
  // Finds the node whose name is about to be removed.
  int OpenEntry(const fs::FidMsg& parent, const std::string& name, Node** node) const;

  Tree& tree;
  FileServerSwitches& switches;
  int server;
  const fs::CredentialsMsg& user;
};

// Makes a handler of a procedure that runs under the tree's lock.
template <typename Request, typename Response>
Handler Locked(Cluster& cluster, int (*serve)(const Visit&, const Request&, Response&)) {
  return TypedHandler<Request, Response>(
      [&cluster, serve](const Call& call, const Request& request, Response& response, Reply&) {
        std::lock_guard lock(cluster.tree().mutex());
        const Visit visit{cluster.tree(), cluster.switches(), call.server, request.creds()};
        return serve(visit, request, response);
      });
}

}  // namespace vesk::standin
