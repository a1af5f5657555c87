// What an operator's tool on this machine, run as the process's own user, can make the process do
// through its port. Tests that use it link vesk_standin and vesk_rpc.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "fs/rpc/admin_server.h"
#include "fs/rpc/process_settings.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "standin/frame_client.h"

namespace vesk::test {

// Has the process drop its connections to the server at `address`, and waits until it is done:
// the administration program tells who asks by the tool's connection, which must stay open until
// then. A removal of the tool's own address closes that connection too, in place of the answer.
// The calls that were already sent then fail with ECONNREFUSED, as calls that never went out do.
inline void DropConnectionsAsTheOperator(uint32_t address) {
  standin::FrameClient tool(fs::ListenPort);
  fs::RemoveBindingRequest removal;
  removal.set_host(static_cast<int32_t>(address));
  const std::optional<standin::Frame> answer =
      tool.Call(fs::RpcAdminServer::kProgramId, fs::RemoveIpFromBindingProc, removal);
  if (answer) {
    EXPECT_EQ(answer->As<fs::RemoveBindingResponse>().status(), 0);
  }
}

}  // namespace vesk::test
