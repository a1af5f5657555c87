// What write requests look like, and how they get to a server.

#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/client/fileclient/cc/core/write_request.h"
#include "fs/proto/vize.pb.h"
#include "tests/datapath/data_path.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

using standin::Writes;
using testing::ElementsAre;

// Data is written through the client's buffers, pushed out by a flush or a close, and then judged
// by the logged requests: which fid got which range, which blocks were compressed, whose
// credentials they carried and how often they were sent. A comparison with the stored bytes often
// follows. A write that returns 0 has only been accepted, so server errors surface later:
// FlushBuffers() gives them negated, Close() as positive numbers. Rules on the cluster stand in
// for old, failing or stale servers, and some tests replace the filelet behind a chunk.
struct Writing : testing::Test, DataPath {};

// One letter for each block: c(ompressed), p(lain), or f for plain because compression failed.
std::string BlockKinds(const fs::WriteFileRequest& write) {
  std::string kinds;
  for (const auto& block : write.blockinfo()) {
    kinds += block.iscompressed() ? 'c' : block.compressfailed() ? 'f' : 'p';
  }
  return kinds;
}

TEST_F(Writing, AFileIsSpreadOverItsPrimaryAndItsChunks) {
  const std::string data = RandomBytes(600000);
  MakeFile();
  ASSERT_EQ(Write(0, data), 0);
  ASSERT_EQ(file.Close(), 0);

  // One for each of the three chunks; the primary exists since the file was made.
  EXPECT_EQ(cluster.log().Count(fs::AllocateFidProc), 3);
  EXPECT_THAT(WritesTo(cluster.files().Fid(kPath)), ElementsAre(Range{0, 65536}));
  // The primary holds the first 65536 bytes of chunk 0, so this filelet starts at that offset and
  // its first 64 KiB stay unused. Offsets count from the start of the chunk: the last one gets
  // 600000 - 2 * 262144 = 75712 bytes.
  EXPECT_THAT(WritesTo(Filelet(0)), ElementsAre(Range{65536, 131072}, Range{196608, 65536}));
  EXPECT_THAT(WritesTo(Filelet(1)), ElementsAre(Range{0, 131072}, Range{131072, 131072}));
  EXPECT_THAT(WritesTo(Filelet(2)), ElementsAre(Range{0, 75712}));
  for (const fs::WriteFileRequest& write : WriteRequests()) {
    EXPECT_TRUE(write.needrespattrs() && write.checkpermsforowner() && write.isremote());
    EXPECT_EQ(write.blockinfo(0).shmiov(0).base(), 0u);
  }

  // Knows nothing of the map that the writing client has built up.
  const auto reader = NewClient();
  file = Open(kPath, reader.get());
  EXPECT_TRUE(SameBytes(Read(0, data.size()).bytes, data));
  // This file belongs to the reader, a local that is gone before the fixture's members are, so it
  // has to be closed here.
  file = {};
  const auto lookups = cluster.log().Requests<fs::GetFidMapRequest>(fs::GetFidMapProc);
  ASSERT_EQ(lookups.size(), 1u);
  // One lookup fetches the map for the whole read, and each of the four fids is then read with a
  // single request.
  EXPECT_EQ(Range(lookups[0].chunkindex(), lookups[0].nchunks()), Range(0, 4));
  EXPECT_EQ(ReadRequests().size(), 4u);
}

TEST_F(Writing, OnlyAnAppendOnTheBlockGridJoinsARequest) {
  MakeFile();
  // The second write starts where the first ends, on the grid at 8192, and joins it: 8092 + 10 =
  // 8102 bytes. The third follows directly but starts off the grid at 8202. The fourth is on the
  // grid but leaves a gap after 16384.
  for (const auto& [offset, length] : {Range{100, 8092}, {8192, 10}, {8202, 8182}, {24576, 1}}) {
    ASSERT_EQ(Write(offset, std::string(length, 'x')), 0);
  }
  ASSERT_EQ(file->FlushBuffers(0), 0);
  EXPECT_THAT(WritesTo(file->primaryFid()),
              ElementsAre(Range{100, 8102}, Range{8202, 8182}, Range{24576, 1}));
}

TEST(WritingWithoutAggregation, EveryWriteIsSentUnasked) {
  ClientSetup setup = SetupFor(Route::kRemote);
  setup.host.aggregateWrites = false;
  DataPath path(setup);
  path.MakeFile();
  ASSERT_EQ(path.Write(0, std::string(kBlock, 'x')), 0);
  // An append on the grid, which would have joined the first write had aggregation been on.
  // Nothing flushes or closes the file before the wait below.
  ASSERT_EQ(path.Write(kBlock, "y"), 0);
  EXPECT_TRUE(path.cluster.log().WaitForCount(Writes(), 2));
}

TEST_F(Writing, BadLengthsChangeNothing) {
  MakeFile();
  char bytes[10] = {};
  const iovec area = {bytes, sizeof(bytes)};
  // Lengths of 0 and -1 are accepted and do nothing, while 11 exceeds the 10 bytes of the area and
  // is refused.
  EXPECT_EQ(client->WriteBuffered(file.get(), 5, 0, 1, &area), 0);
  EXPECT_EQ(client->WriteBuffered(file.get(), 5, -1, 1, &area), 0);
  EXPECT_EQ(client->WriteBuffered(file.get(), 5, 11, 1, &area), -EINVAL);
  EXPECT_EQ(file->FlushBuffers(0), 0);
  EXPECT_EQ(file->fileSize(), 0u);
  // Counts calls of every kind, so the flush had nothing to send.
  EXPECT_EQ(cluster.log().Count(), 0);
}

TEST_F(Writing, OnlyWholeBlocksPastAFidsFirstClusterAreCompressed) {
  MakeFile("", standin::Layout{kChunk, fs::FCT_LZ4});
  const std::string text = SampleText(3 * kBlock);
  const struct {
    uint64_t offset;
    std::string bytes;
    // One letter for each block, as BlockKinds() gives them. From kCluster + 1 the text makes a
    // part of 8191 bytes, two whole blocks and 1 byte, hence "pccp". In chunk 1 the first cluster
    // is again plain, hence "pcc". In the last case the first block ends a cluster and shrinks;
    // the next cluster contains random bytes, and all of its blocks go plain, marked as failed.
    const char* kinds;
  } cases[] = {
      {0, text, "ppp"},
      {kCluster, text, "ccc"},
      {kCluster + 1, text, "pccp"},
      {kChunk + kCluster - kBlock, text, "pcc"},
      {2 * kCluster - kBlock, text + RandomBytes(kBlock) + "!", "cffff"},
  };
  for (const auto& [offset, bytes, kinds] : cases) {
    cluster.log().Clear();
    ASSERT_EQ(Write(offset, bytes), 0);
    ASSERT_EQ(file->FlushBuffers(0), 0);
    EXPECT_EQ(BlockKinds(WriteRequests().at(0)), kinds);
    EXPECT_EQ(WriteRequests().at(0).compressortype(), uint32_t{fs::FCT_LZ4});
    EXPECT_TRUE(SameBytes(cluster.files().Read(kPath, offset, bytes.size()), bytes));
  }
}

TEST_F(Writing, ARequestCoversAtMostHalfAMebibyteHoweverWellItShrinks) {
  MakeFile("", standin::Layout{0, fs::FCT_LZF});
  // Zeros shrink to next to nothing, so the limit met is the range covered, 8 * 65536 bytes, not
  // the space in the buffer. The write starts at kCluster because the first cluster would stay
  // plain.
  ASSERT_EQ(Write(kCluster, std::string(9 * kCluster, 0)), 0);
  ASSERT_EQ(file->FlushBuffers(0), 0);
  EXPECT_THAT(WritesTo(file->primaryFid()),
              ElementsAre(Range{kCluster, 8 * kCluster}, Range{9 * kCluster, kCluster}));
}

TEST(WritingLocally, HalfEmptyPagesDoNotOverflowABuffer) {
  DataPath path(SetupFor(Route::kLocal, fs::FCT_LZ4));
  path.MakeFile("", standin::Layout{0, fs::FCT_LZ4});
  // Fifteen pages that carry less than a cluster, and then a cluster that needs eight more.
  std::string all;
  const auto append = [&](const std::string& bytes) {
    // Places each write right behind the previous one, so `all` may grow only after the write.
    ASSERT_EQ(path.Write(kCluster + kBlock + all.size(), bytes), 0);
    all += bytes;
  };
  // These blocks run from 73728 to 196608, which is 3 * kCluster, so the write after them covers
  // exactly one cluster.
  for (int i = 0; i < 15; ++i)
    append(i % 2 == 0 ? std::string(kBlock, 'z') : RandomBytes(kBlock, i));
  append(RandomBytes(kCluster));

  ASSERT_EQ(path.file.Close(), 0);
  EXPECT_TRUE(SameBytes(path.Stored().substr(kCluster + kBlock), all));
  EXPECT_EQ(path.WriteRequests().size(), 2u);
}

TEST_F(Writing, EachRequestCarriesTheIdentityOfItsAuthor) {
  // The last two differ in their groups alone, which must be enough to keep their writes apart.
  const fs::UserInfo authors[] = {{4001, 50, {50}}, {4002, 50, {50}}, {4002, 50, {50, 51}}};
  MakeFile();
  ASSERT_EQ(Write(kChunk, "allocates the chunk"), 0);
  ASSERT_EQ(file->FlushBuffers(0), 0);
  // The client still holds the old fid, so the writes below find it stale and have to ask for the
  // new one, also in the name of an author.
  cluster.files().ReplaceFilelet(kPath, 1);
  cluster.log().Clear();

  uint64_t offset = kChunk;
  for (const fs::UserInfo& author : authors) {
    fs::SetThreadLocalUserInfo(author.uid, author.gids);
    ASSERT_EQ(Write(offset, std::string(kBlock, 'x')), 0);
    offset += kBlock;
  }
  // The flush runs as a fourth user, who must not appear in any request, and who must still be the
  // acting one afterwards.
  fs::SetThreadLocalUserInfo(4003, {});
  ASSERT_EQ(file->FlushBuffers(0), 0);
  EXPECT_EQ(fs::ActingUid(), 4003u);

  EXPECT_EQ(WritesTo(Filelet(1)).size(), std::size(authors));
  for (const fs::WriteFileRequest& write : WriteRequests()) {
    // Offsets count from the start of chunk 1, so 0, 8192 and 16384 give the authors 0, 1 and 2.
    const fs::UserInfo& author = authors[write.offset() / kBlock];
    EXPECT_EQ(write.creds().uid(), author.uid);
    EXPECT_THAT(write.creds().gids(), testing::ElementsAreArray(author.gids));
  }
  const auto renewals = cluster.log().Calls(fs::AllocateFidProc);
  ASSERT_FALSE(renewals.empty());
  for (const standin::Call& call : renewals) {
    EXPECT_THAT(standin::CredentialsOf(call).uid(), testing::AnyOf(4001u, 4002u));
  }
}

TEST_F(Writing, ClearsTheSetIdBitsOnce) {
  MakeFile("", standin::Owned(getuid(), getgid(), 06755));
  ASSERT_EQ(Write(0, "a"), 0);
  ASSERT_EQ(Write(1, "b"), 0);
  // Checked before any flush: the bits go when the first write is accepted, and the second write
  // finds nothing left to clear.
  EXPECT_EQ(cluster.files().Attr(kPath).mode() & ALLPERMS, 0755u);
  EXPECT_EQ(cluster.log().Count(standin::Setattrs()), 1);
}

TEST_F(Writing, AReplyRefreshesTheFileButNotWithTheShapeOfTheChunk) {
  MakeFile();
  const uint64_t mtime = file->fattr().mtime;
  cluster.On(Writes()).EditReply<fs::WriteFileResponse>([](fs::WriteFileResponse& reply) {
    reply.mutable_postopattr()->set_mode(0604);
    // A filelet's own chunk size says nothing about the file's, so it must not be taken over,
    // unlike the mode.
    reply.mutable_postopattr()->set_chunksize(kBlock);
    reply.mutable_postopattr()->mutable_mtime()->set_sec(1);
  });
  ASSERT_EQ(Write(kChunk, "x"), 0);
  ASSERT_EQ(file->FlushBuffers(0), 0);

  const fs::VesClntFileAttr after = file->fattr();
  EXPECT_EQ(after.mode, 0604);
  EXPECT_TRUE(after.isRegular());
  EXPECT_EQ(after.fileSize, kChunk + 1);
  EXPECT_EQ(after.chunkSize, kChunk);
  // The reply's time, one second after the epoch, does not replace the one already known.
  EXPECT_EQ(after.mtime, mtime);
}

TEST_F(Writing, AStaleFileletIsRenewedOnce) {
  MakeFile();
  ASSERT_EQ(Write(kChunk, "first"), 0);
  cluster.files().ReplaceFilelet(kPath, 1);
  ASSERT_EQ(file->FlushBuffers(0), 0);
  EXPECT_EQ(Stored().substr(kChunk), "first");

  // Unlike the replaced filelet above, this stays stale after a renewal. Two hits are the first
  // try and one resend, after which the flush reports the error.
  const standin::Rule stale = cluster.On(Writes()).Status(ESTALE);
  ASSERT_EQ(Write(kChunk, "second"), 0);
  EXPECT_EQ(file->FlushBuffers(0), -ESTALE);
  EXPECT_EQ(stale.hits(), 2);
}

TEST_F(Writing, AnOldServerGetsLzfButRefusesWhatIsAlreadyLz4) {
  const std::string text = SampleText(kBlock);
  MakeFile("", standin::Layout{kChunk, fs::FCT_LZ4});
  cluster.On(fs::FileWriteMCProc).Reject();
  // The block is compressed with LZ4 before the server refuses the newer procedure, and the older
  // one cannot carry it. The close therefore fails after a single request.
  ASSERT_EQ(Write(kCluster, text), 0);
  EXPECT_EQ(file.Close(), ENOSYS);
  EXPECT_EQ(cluster.log().Count(Writes()), 1);

  file = Open(kPath);
  // The refusal is remembered: with the rule still in force, this write is compressed with LZF and
  // goes out by the older procedure at once.
  ASSERT_EQ(Write(kCluster, text), 0);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(cluster.log().Count(fs::FileWriteProc), 1);
  EXPECT_EQ(cluster.files().CompressionAt(kPath, kCluster), fs::FCT_LZF);
}

TEST_F(Writing, ARejectedLzfRequestIsResentInTheOlderForm) {
  MakeFile();
  cluster.On(fs::FileWriteMCProc).Reject();
  ASSERT_EQ(Write(0, "abc"), 0);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(cluster.log().Count(fs::FileWriteProc), 1);
}

TEST_F(Writing, AndReadingBackCostTheCallerNoAllocationOnceWarm) {
  MakeFile();
  // Made outside the lambda, like the area, so that the test's own allocations are not counted.
  std::string bytes = RandomBytes(kCluster);
  const iovec area = {bytes.data(), bytes.size()};
  const auto roundTrip = [&] {
    bool eof = false;
    uint64_t local = 0;
    EXPECT_EQ(Write(kChunk, bytes), 0);
    EXPECT_EQ(file->FlushBuffers(0), 0);
    EXPECT_EQ(client->ReadRPC(file.get(), kChunk, kCluster, 1, &area, &eof, &hint, &local),
              std::ssize(bytes));
  };
  // The first trip sets up what later ones reuse, such as the chunk's fid; only the second is
  // measured.
  roundTrip();
  EXPECT_EQ(AllocationsIn(roundTrip), 0u);
}

TEST(WritingEncrypted, ARetrySendsTheSameEnvelope) {
  DataPath path(SetupFor(Route::kEncrypted));
  const HeldClock clock;
  const std::string secret = SampleText(20000);
  path.MakeFile();
  // The log has to keep the raw data too, for the comparison of the two envelopes.
  path.cluster.log().Keep(standin::RequestLog::Detail::kMessagesAndData);
  path.cluster.On(Writes()).Once().Status(ENAVAIL);
  ASSERT_EQ(path.Write(0, secret), 0);
  ASSERT_EQ(path.file.Close(), 0);

  const auto calls = path.cluster.log().Calls(Writes());
  ASSERT_EQ(calls.size(), 2u);
  // The envelope adds 32 bytes to the 20000 of the secret.
  EXPECT_EQ(calls[0].data.size(), 20032u);
  EXPECT_TRUE(SameBytes(calls[1].data, calls[0].data));
  EXPECT_EQ(calls[1].message, calls[0].message);
  EXPECT_TRUE(SameBytes(path.Stored(), secret));
}

TEST(WritingEncrypted, AFileOpenedByIdAloneLearnsFirstThatItIsSecured) {
  DataPath path(SetupFor(Route::kEncrypted));
  const fs::FidMsg fid = path.cluster.files().MakeFile(kPath);
  path.file = path.client->OpenFidWithParams(fid, {}, kChunk, 0);

  // The empty attributes do not tell the client that the file is secured, so it has to ask before
  // it accepts data. When that fails the write is refused, and the next one asks again.
  path.cluster.On(fs::GetattrProc).Once().Status(EACCES);
  EXPECT_EQ(path.Write(0, "secret"), -EACCES);
  ASSERT_EQ(path.Write(0, "secret"), 0);
  ASSERT_EQ(path.file.Close(), 0);
  EXPECT_TRUE(path.WriteRequests().at(0).has_datakey());
}

TEST(Failover, AFileIsCompleteThoughItsLocalMasterStopsHalfway) {
  ClientSetup setup = SetupFor(Route::kLocal);
  setup.hardMount = true;
  DataPath path(setup);
  const HeldClock clock;
  const std::string data = RandomBytes(32 * kChunk);
  path.MakeFile();

  // Held, so that the stop is sure to meet a local write in flight.
  const standin::Rule held = path.cluster.On(Writes()).At(0).Nth(8).Hold();
  // The first 16 of 32 chunks, enough for server 0 to get its eighth write, which the rule holds.
  ASSERT_EQ(path.Write(0, std::string_view(data).substr(0, data.size() / 2)), 0);
  ASSERT_TRUE(held.WaitForHits(1));
  path.cluster.server(0).Stop();
  // The second half is written with that server already gone, and a hard mount must still bring
  // every byte to storage.
  ASSERT_EQ(path.Write(data.size() / 2, std::string_view(data).substr(data.size() / 2)), 0);
  ASSERT_EQ(path.file.Close(), 0);

  EXPECT_GT(path.cluster.log().Count(fs::vize::ContainerOnFileServerFailProc), 0);
  EXPECT_TRUE(SameBytes(path.Stored(), data));
}

TEST(VerifyCRCWriteReq, FindsABlockThatDiffersFromItsChecksum) {
  char bytes[] = "abc";
  // The block is split 1 + 2 over two areas, so the checksum has to carry on from one to the next.
  const iovec data[] = {{bytes, 1}, {bytes + 1, 2}};
  fs::WriteFileRequest request;
  request.set_offset(2);
  request.add_blockinfo()->set_length(3);
  // Each byte goes to the lane given by its file offset modulo 4: 'a' at 2 gives 0x00610000, 'b'
  // at 3 gives 0x62000000, and 'c' at 4 wraps round to 0x00000063.
  request.mutable_blockinfo(0)->set_crc(0x62610063);
  EXPECT_TRUE(fs::VerifyCRCWriteReq(request, data));
  bytes[2] = 'd';
  EXPECT_FALSE(fs::VerifyCRCWriteReq(request, data));
}

}  // namespace
}  // namespace vesk::test
