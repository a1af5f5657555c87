// Holes, stale filelets, and what the client remembers of a file's chunks.

#include <future>

#include "tests/datapath/data_path.h"

namespace vesk::test {
namespace {

using fs::Fidmap;
using standin::Reads;

struct Chunks : testing::Test, DataPath {
  // The container of the chunk; 0 for a hole.
  uint32_t ContainerOf(uint64_t chunk, bool isUpdate = false) {
    fs::FidMsg fid;
    // The offset lies one cluster into the chunk, so the map has to find the chunk from a point
    // inside it: with four clusters to a chunk, chunk 2 is asked for at cluster 9.
    EXPECT_EQ(client->fidmap().GetFidForOffset(client.get(), file.get(), chunk * kChunk + kCluster,
                                               isUpdate, &fid, nullptr),
              0);
    return fid.cid();
  }

  // Needs a thread of its own because a rule may hold the answer. The future waits for that thread
  // when it is destroyed, so the rule must be released before then.
  std::future<uint32_t> LookUpInBackground(uint64_t chunk) {
    return std::async(std::launch::async, [this, chunk] { return ContainerOf(chunk); });
  }

  int Lookups() { return cluster.log().Count(fs::GetFidMapProc); }
};

TEST_F(Chunks, AHoleReadsAsZerosUntilItIsWritten) {
  MakeFile();
  // Writing chunk 4 alone leaves the four chunks before it as holes.
  ASSERT_EQ(Write(4 * kChunk, "ten bytes!"), 0);
  ASSERT_EQ(file->FlushBuffers(0), 0);
  cluster.switches().pad_fid_maps = true;
  EXPECT_TRUE(SameBytes(Read(kChunk, kChunk).bytes, std::string(kChunk, 0)));
  EXPECT_EQ(Read(kChunk, 1).result, 1);
  EXPECT_EQ(cluster.log().Count(Reads()), 0);
  // One lookup is enough for both reads of the hole, and neither sends a read request.
  EXPECT_EQ(Lookups(), 1);

  // By now the client remembers chunk 1 as a hole, and its own write must replace that.
  ASSERT_EQ(Write(kChunk, "filled"), 0);
  ASSERT_EQ(file->FlushBuffers(0), 0);
  EXPECT_EQ(Read(kChunk, 6).bytes, "filled");
}

TEST_F(Chunks, AHoleEndsWithTheFile) {
  // The size is set without storing a byte. A read of 100 bytes that starts 5 before the end gives
  // 5 zeros and reports the end.
  cluster.files().SetSize(cluster.files().MakeFile(kPath), kChunk + 5);
  file = Open(kPath);
  const ReadResult read = Read(kChunk, 100);
  EXPECT_EQ(read.bytes, std::string(5, 0));
  EXPECT_TRUE(read.eof);
}

TEST_F(Chunks, AFreshOpenSeesWhatOthersWroteIntoAHole) {
  cluster.files().Write(cluster.files().MakeFile(kPath), 2 * kChunk, "end");
  file = Open(kPath);
  // Makes the client remember the hole before someone else fills it.
  EXPECT_EQ(Read(kChunk, 5).bytes, std::string(5, 0));

  cluster.files().Write(kPath, kChunk, "other");
  file = {};
  file = Open(kPath);
  EXPECT_NE(ContainerOf(2), 0u);
  // Nothing here clears the log, so this counts the lookups for both opens together.
  EXPECT_EQ(Lookups(), 1);
  EXPECT_EQ(Read(kChunk, 5).bytes, "other");
}

TEST_F(Chunks, AFileThatGrowsWhileItIsOpenHasNoHolesWhereItUsedToEnd) {
  cluster.switches().pad_fid_maps = true;
  MakeFile(std::string(kChunk, 'x'));
  ASSERT_EQ(Read(kCluster, 1).bytes, "x");

  cluster.files().Write(kPath, kChunk, "more");
  std::vector<fs::VesClntFileAttr> entries;
  // The listing lets the client learn the new size without opening the file again. An entry that
  // was missing beyond the old end must not then pass for a hole, or the read would give zeros.
  ASSERT_EQ(client->ReaddirPlus(cluster.files().Fid("/"), "/", &entries), 0);
  EXPECT_EQ(Read(kChunk, 4).bytes, "more");
}

TEST_F(Chunks, AReplacedFileletCostsOneRefusalAndOneLookup) {
  MakeFile(std::string(kChunk, 'a') + "data");
  ASSERT_EQ(Read(kChunk, 4).bytes, "data");
  const fs::FidMsg replacement = cluster.files().ReplaceFilelet(kPath, 1);
  cluster.log().Clear();

  EXPECT_EQ(Read(kChunk, 4).bytes, "data");
  EXPECT_EQ(hint.uniq, replacement.uniq());
  EXPECT_EQ(Read(kChunk, 4).bytes, "data");
  // The first read takes two requests, one refused for the old filelet and one to its replacement;
  // the second read goes straight to the replacement.
  EXPECT_EQ(ReadRequests().size(), 3u);
  EXPECT_EQ(Lookups(), 1);

  const standin::Rule stale = cluster.On(Reads()).Status(ESTALE);
  EXPECT_EQ(Read(kChunk, 4).result, -ESTALE);
  // If the new attempt is refused too, the client gives up and returns the error instead of
  // looping.
  EXPECT_EQ(stale.hits(), 2);
}

TEST_F(Chunks, NoOldByteSurvivesATruncation) {
  MakeFile(std::string(3 * kChunk, 'o'));
  ASSERT_EQ(Read(kChunk, 1).bytes, "o");
  // Accepted but not flushed, so it is still the client's to deal with when the truncation comes.
  ASSERT_EQ(Write(10, "pending"), 0);
  fs::VesClntFileAttr truncation;
  truncation.mask = fs::TruncateBit;
  ASSERT_EQ(client->SetAttr(file->primaryFid(), truncation), 0);

  ASSERT_EQ(Write(2 * kChunk, "new"), 0);
  ASSERT_EQ(file->FlushBuffers(0), 0);
  EXPECT_EQ(Read(kChunk, 1).bytes, std::string(1, 0));
  EXPECT_TRUE(SameBytes(Read(0, 3 * kChunk).bytes, std::string(2 * kChunk, 0) + "new"));
  // The two small writes make one request each. So "pending" was sent too, and since its bytes are
  // gone, it must have been carried out before the truncation.
  EXPECT_EQ(WriteRequests().size(), 2u);
}

TEST_F(Chunks, AFailedAllocationFlushesWhatWasAcceptedAndIsNotFinal) {
  MakeFile();
  cluster.On(fs::AllocateFidProc).Once().Status(EDQUOT);
  // The four bytes straddle a cluster boundary, "ab" before it and "cd" behind. The call fails as
  // a whole, yet "ab" has to reach the file.
  EXPECT_EQ(Write(kCluster - 2, "abcd"), -EDQUOT);
  EXPECT_EQ(Stored().substr(kCluster - 2), "ab");

  cluster.On(fs::AllocateFidProc)
      .Once()
      .EditReply<fs::AllocateFidResponse>(
          [](fs::AllocateFidResponse& reply) { reply.clear_fid(); });
  EXPECT_EQ(Write(kCluster, "cd"), -EINVAL);
  // The rule applied once, so the same write now succeeds: the client must not have kept the
  // failure. Close returns 0 for the same reason.
  EXPECT_EQ(Write(kCluster, "cd"), 0);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(Stored().substr(kCluster - 2), "abcd");
}

TEST_F(Chunks, ALaggingServerCannotTurnAFileletIntoAHole) {
  MakeFile();
  const uint32_t allocated = ContainerOf(1, Fidmap::IsUpdate);
  // Each answer now consists of empty entries, three more than MaxFids. The client must ignore the
  // surplus, and an empty entry must not replace the filelet of chunk 1 that it knows from its own
  // allocation.
  cluster.On(fs::GetFidMapProc).EditReply<fs::GetFidMapResponse>([](fs::GetFidMapResponse& reply) {
    reply.clear_fid();
    for (int i = 0; i < Fidmap::MaxFids + 3; ++i) reply.add_fid();
  });
  EXPECT_EQ(ContainerOf(0), 0u);
  EXPECT_EQ(ContainerOf(1), allocated);
}

TEST_F(Chunks, ThreadsThatMissTogetherAskOnce) {
  MakeFile(std::string(3 * kChunk, 'x'));
  // Makes chunk 0 known while chunks 1 and 2 are not, so the two background lookups miss and this
  // one later does not.
  ASSERT_NE(ContainerOf(0, Fidmap::IsUpdate), 0u);
  standin::Rule held = cluster.On(fs::GetFidMapProc).Hold();
  auto first = LookUpInBackground(1);
  EXPECT_TRUE(held.WaitForHits(1));
  auto second = LookUpInBackground(2);
  EXPECT_EQ(ContainerOf(0), Filelet(0).cid());  // What is known needs no wait.

  held.Release();
  EXPECT_EQ(first.get(), Filelet(1).cid());
  EXPECT_EQ(second.get(), Filelet(2).cid());
  EXPECT_EQ(Lookups(), 1);
}

TEST_F(Chunks, AnAnswerFromBeforeATruncationIsNotRemembered) {
  MakeFile(std::string(2 * kChunk, 'x'));
  // Holds the reply and not the call, so the answer dates from before ForgetFile but arrives after
  // it.
  standin::Rule held = cluster.On(fs::GetFidMapProc).Once().HoldReply();
  auto overtaken = LookUpInBackground(1);
  EXPECT_TRUE(held.WaitForHits(1));
  client->fidmap().ForgetFile(file->primaryFid());
  held.Release();
  // The value is left unchecked; what counts is that the next lookup has to ask the server again.
  overtaken.get();

  ContainerOf(1);
  EXPECT_EQ(Lookups(), 2);
}

TEST_F(Chunks, TheLeastRecentlyUsedIdleGroupMakesRoom) {
  const auto firstOf = [](size_t group) { return group * Fidmap::MaxFids; };
  cluster.files().MakeFile(kPath, std::string(2 * kChunk, 'x'));
  // The file spans groups 0 to FidLruSz, one more than the map is to keep.
  cluster.files().SetSize(kPath, firstOf(Fidmap::FidLruSz + 1) * kChunk);
  file = Open(kPath);

  // Group 0 is the oldest, but a thread is busy with it all the while.
  ASSERT_NE(ContainerOf(0, Fidmap::IsUpdate), 0u);
  standin::Rule held = cluster.On(fs::GetFidMapProc).Once().Hold();
  auto busy = LookUpInBackground(1);
  EXPECT_TRUE(held.WaitForHits(1));
  ContainerOf(0);
  // With group 0 these make FidLruSz groups. Only the first lookup is held, so these are answered
  // at once.
  for (size_t group = 1; group < Fidmap::FidLruSz; ++group) ContainerOf(firstOf(group));
  // Using group 1 again leaves group 2 as the least recently used idle one, so the next new group
  // must push out group 2.
  ContainerOf(firstOf(1));
  ContainerOf(firstOf(Fidmap::FidLruSz));
  held.Release();
  EXPECT_EQ(busy.get(), Filelet(1).cid());

  cluster.log().Clear();
  EXPECT_EQ(ContainerOf(1), Filelet(1).cid());
  ContainerOf(firstOf(1));
  EXPECT_EQ(Lookups(), 0);
  ContainerOf(firstOf(2));
  EXPECT_EQ(Lookups(), 1);
}

TEST_F(Chunks, AreLocatedOnTheirServersUnlessTheyAreHoles) {
  MakeFile(std::string(kChunk, 'x'));
  std::vector<std::string> hosts;
  std::vector<uint16_t> ports;
  fs::FidMsg fid;
  // The file is exactly one chunk long, so this offset is the first beyond it.
  ASSERT_EQ(client->GetFidMap(file.get(), kChunk, &hosts, &ports, nullptr, nullptr, &fid), 0);
  EXPECT_EQ(fid.cid(), 0u);
  EXPECT_TRUE(hosts.empty());

  ASSERT_EQ(client->GetFidMap(file.get(), kCluster, &hosts, &ports, nullptr, nullptr, &fid), 0);
  EXPECT_TRUE(fs::SameFid(fid, Filelet(0)));
  EXPECT_EQ(hosts.size(), cluster.locations().GetContainer(fid.cid()).servers.size());
}

}  // namespace
}  // namespace vesk::test
