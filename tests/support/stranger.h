// What anybody who reaches the process's own port can make it do. Tests that use it link
// vesk_standin and vesk_rpc.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "fs/rpc/admin_server.h"
#include "fs/rpc/process_settings.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "standin/frame_client.h"

namespace vesk::test {

// Has the process drop its connections to the server at `address`, as its administration program
// lets anyone do. The calls that were already sent then fail with ECONNREFUSED, as calls that
// never went out do.
inline void DropConnectionsAsAStranger(uint32_t address) {
  standin::FrameClient stranger(fs::ListenPort);
  fs::RemoveBindingRequest removal;
  removal.set_host(static_cast<int32_t>(address));
  EXPECT_TRUE(stranger.Send(
      stranger.Request(fs::RpcAdminServer::kProgramId, fs::RemoveIpFromBindingProc, removal)));
}

}  // namespace vesk::test
