#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/proto/vize.pb.h"
#include "standin/frame_client.h"
#include "standin/locations.h"
#include "tests/support/standin_process.h"

namespace vesk::standin {
namespace {

TEST(StandinProgram, ServesTheClusterThatItsInstallationNamesUntilItIsToldToEnd) {
  test::StandinProcess program(STANDIN_PROGRAM, {"--servers", "2", "--name", "demo"});
  const std::string line = program.home().Read("conf/vesk-clusters.conf");
  ASSERT_THAT(line, ::testing::StartsWith("demo secure=false 127.0.0.1:"));

  // The prefix checked above puts the first colon right before the port, and std::stoi stops at
  // the first character after the digits.
  FrameClient client(static_cast<uint16_t>(std::stoi(line.substr(line.find(':') + 1))));
  fs::vize::ContainerRootLookupRequest request;
  request.set_rootpath(kRootVolume);
  const Frame reply =
      client.Call(fs::VizeProgramId, fs::vize::ContainerRootLookupProc, request).value();
  EXPECT_EQ(reply.As<fs::vize::ContainerRootLookupResponse>().container().aservers_size(), 2);
  EXPECT_TRUE(program.Stop());
}

}  // namespace
}  // namespace vesk::standin
