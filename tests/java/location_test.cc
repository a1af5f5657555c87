#include "tests/java/files_fixture.h"

namespace vesk::test {
namespace {

struct JavaLocations : JavaOnCluster {
  JavaLocations() {
    constexpr uint64_t kChunk = 256 << 20;
    files.MakeFile("/f");
    // One byte at the end of chunks 0, 1 and 3 leaves chunk 2 unwritten. The last lands at 4 * 256
    // MiB - 1, so the file is exactly 1 GiB long.
    for (const uint64_t chunk : {0, 1, 3}) files.Write("/f", (chunk + 1) * kChunk - 1, "x");
  }
};

TEST_F(JavaLocations, BlocksCoverTheRangeWithinTheFile) {
  files.MakeFile("/small", "abc");
  const fs::FidMsg first = files.Filelet("/f", 0).value();
  EXPECT_TRUE(RunJava("LocationCases.locatesBlocks",
                      {{std::to_string(first.cid()) + "." + std::to_string(first.cinum())}}));
}

TEST_F(JavaLocations, AFailedFidMapLeavesTheBlocksBeforeIt) {
  cluster.On(fs::GetFidMapProc).Status(EACCES);
  EXPECT_TRUE(RunJava("LocationCases.keepsTheBlocksBeforeAFailure"));
}

TEST_F(JavaLocations, TheVizesAnswersReachJava) {
  cluster.locations().EditSettings([](standin::VizeSettings& settings) {
    settings.capacity_mb = 3;
    settings.used_mb = 1;
    settings.connect_string = "old";
  });
  Jvm jvm("LocationCases.asksTheVize", {{"127.0.0.1:" + std::to_string(cluster.server(0).port())}});
  ASSERT_TRUE(jvm.RunTo("attached"));
  // Changed after "attached", so that an answer kept from before would still say "old".
  cluster.locations().EditSettings([](auto& settings) { settings.connect_string = "new"; });
  EXPECT_TRUE(jvm.Finish());
}

}  // namespace
}  // namespace vesk::test
