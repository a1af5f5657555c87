#pragma once

#include <span>
#include <string>

#include "fs/rpc/dispatch/dispatch.h"

namespace vesk::fs {

class RpcBinding;
class ServerKeyReqToVIZEWA;

// Tickets for processes that run on a node of the cluster and may read its server ticket file.
// Any thread may call, unless said otherwise. Results are 0 or a positive error number.
class SecurityHelper {
 public:
  static constexpr int SUCCESS = 0;

  static std::string GetServerTicketFileLocation();

  // Stores the file's tickets as VizeKey entries, replacing those of the same clusters. The user's
  // own ticket file is no longer loaded on demand afterwards.
  [[nodiscard]] static int LoadVeskServerTicketEntries();
  // Stores only the tickets of clusters that have no VizeKey entry yet.
  [[nodiscard]] static int AddNewVeskServerTicketEntries();

  // 0 when the process has a ServerKey ticket for the cluster, ENOENT when it has none.
  [[nodiscard]] static int CheckServerTicketPresence(const char* clusterName);

  // Makes sure that the process has a ServerKey ticket for a secure cluster. If it has none, asks
  // the VIZEs behind `bindings` in turn for the cluster's key, under the identity of the server
  // ticket, and makes itself a ticket that never expires. EROFS when no VIZE would answer.
  //
  // Blocks, so it must not be called on the RPC thread. The cluster's options must be known.
  [[nodiscard]] static int PopulateVeskServerKeyAwait(std::span<RpcBinding* const> bindings,
                                                      const char* clusterName);

  // The same for a thread that serves a dispatcher queue: `callback(arg, result)` runs once on that
  // queue, before this returns if no VIZE has to be asked. `wa` must live until then.
  static void PopulateVeskServerKey(std::span<RpcBinding* const> bindings, const char* clusterName,
                                    CallbackFunc* callback, void* arg, ServerKeyReqToVIZEWA* wa);

  // Derives a VskUtilKey key and ticket for the default cluster from its server ticket, without
  // asking any server. 0 or -1.
  [[nodiscard]] static int PopulateVskUtilsTicket(const char* serverTicketFileLocation);
  [[nodiscard]] static int PopulateVskUtilsTicket();
};

}  // namespace vesk::fs
