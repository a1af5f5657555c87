// A read returns the right bytes or an error, and writes nothing outside the caller's buffers.

#include <functional>

#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/common/compress/xor_crc32.h"
#include "tests/datapath/data_path.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

using Reply = fs::ReadFileResponse;
using standin::Reads;

struct Reading : testing::Test, DataPath {
  // Two whole chunks and a partial third, so that reads can cross chunk borders and still end
  // inside a chunk.
  const std::string text = SampleText(2 * kChunk + 1000);
};

TEST_F(Reading, EndsWithTheFile) {
  MakeFile(text);
  const struct {
    uint64_t offset;
    size_t length;
    // Counts the read calls. A range that starts at or past the end needs none, and one that
    // crosses from the first cluster into the rest of its chunk needs two, as with 2 bytes at
    // kCluster - 1.
    size_t requests;
    // Set only when fewer bytes came than were asked for: the last 10 bytes asked for as 10 leave
    // it false, asked for as 11 they set it. A read of length 0 leaves it false too.
    bool eof;
  } cases[] = {
      {text.size(), 10, 0, true},
      {text.size() + kChunk, 10, 0, true},
      {5, 0, 0, false},
      {text.size() - 10, 10, 1, false},
      {text.size() - 10, 11, 1, true},
      {2 * kChunk - 10, 3 * kChunk, 2, true},
      {kCluster - 1, 2, 2, false},
  };
  for (const auto& [offset, length, requests, eof] : cases) {
    SCOPED_TRACE(testing::Message() << length << " bytes at " << offset);
    cluster.log().Clear();
    const ReadResult read = Read(offset, length);
    EXPECT_GE(read.result, 0);
    // substr() throws for a start beyond the string, which the case one chunk past the end would
    // hit without the min().
    EXPECT_TRUE(SameBytes(read.bytes, text.substr(std::min(offset, text.size()), length)));
    EXPECT_EQ(read.eof, eof);
    EXPECT_EQ(ReadRequests().size(), requests);
  }
}

TEST_F(Reading, StopsAtALaterPieceThatComesBackShort) {
  MakeFile(text);
  // Shrinks the file on the server after the client has learnt its size. Chunk 0 still comes back
  // whole, chunk 1 with 10 bytes only, and the result has to end there.
  cluster.files().SetSize(kPath, kChunk + 10);
  const ReadResult read = Read(0, text.size());
  EXPECT_TRUE(SameBytes(read.bytes, text.substr(0, kChunk + 10)));
  EXPECT_TRUE(read.eof);
}

TEST_F(Reading, RefusesBuffersThatAreTooShort) {
  MakeFile(text);
  // Room for 9 bytes in all, one less than the 10 asked for below.
  const GuardedBuffers buffers({4, 5});
  bool eof = false;
  uint64_t local = 0;
  EXPECT_EQ(client->ReadRPC(file.get(), 0, 10, 2, buffers.iov(), &eof, nullptr, &local), -EINVAL);
}

TEST_F(Reading, FallsBackToTheOlderProcedure) {
  MakeFile(text, standin::Layout{kChunk, fs::FCT_ZLIB});
  // The rule stays in force, so the read succeeds only by way of FileReadProc. One block lies in
  // one piece, hence the two logged requests are the refused one and its replacement.
  cluster.On(fs::FileReadMCProc).Reject();
  EXPECT_TRUE(SameBytes(Read(kCluster, kBlock).bytes, text.substr(kCluster, kBlock)));

  const auto reads = ReadRequests();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(cluster.log().Count(fs::FileReadProc), 1);
  EXPECT_EQ(reads[0].maxcompressortype(), uint32_t{fs::FCT_ZLIB});
  EXPECT_FALSE(reads[1].has_maxcompressortype());
  EXPECT_EQ(reads[1].clientid(), fs::ReadaheadClientId);
}

TEST_F(Reading, ReportsWhyItFailed) {
  MakeFile(text);
  // Chunk 0 takes two requests, one for its first cluster and one for the rest. The failure of the
  // second decides the result, rather than a count of the bytes that the first brought.
  cluster.On(Reads()).Nth(2).Status(EACCES);
  EXPECT_EQ(Read(0, kChunk).result, -EACCES);
  cluster.On(fs::GetFidMapProc).Once().Status(EIO);
  // Without this the cached map would answer, and the lookup that is set to fail would not be
  // made.
  client->fidmap().ForgetFile(file->primaryFid());
  EXPECT_EQ(Read(kChunk, 1).result, -EIO);

  constexpr uint32_t kUnknownContainer = 9999;
  hint = {};
  file = client->OpenFidWithParams(fs::MakeFid(kUnknownContainer, 1, 1), {}, kChunk, kChunk);
  // Offset 0 belongs to the fid that was opened, while 2 * kCluster needs another fid to be looked
  // up first, so the two reads fail with different errors.
  EXPECT_EQ(Read(0, 1).result, -1);
  EXPECT_EQ(Read(2 * kCluster, 1).result, -ENOENT);
  // Only buffers the byte, hence the success; the unknown container shows at the flush.
  ASSERT_EQ(Write(0, "x"), 0);
  EXPECT_EQ(file->FlushBuffers(0), -1);
}

TEST_F(Reading, GoesOnWhenTheConnectionBreaksInMidData) {
  // Spares the test the real pauses between tries.
  const HeldClock clock;
  MakeFile(text);
  cluster.On(Reads()).Once().BreakReply(standin::Break::kReset, -1000);
  // Starting at 3, the range ends 3 bytes into the second cluster, so it is made of two pieces.
  EXPECT_TRUE(SameBytes(Read(3, kCluster).bytes, text.substr(3, kCluster)));
}

TEST_F(Reading, AFileThatIsNotOpenIsFoundByNameOrId) {
  // Made on the server directly, so the client does not have it open.
  const fs::FidMsg fid = cluster.files().MakeFile(kPath, text);
  const fs::FidMsg root = cluster.files().Fid("/");
  // With a name the fid is that of the directory; with null it is that of the file itself.
  for (const char* name : {"f", static_cast<const char*>(nullptr)}) {
    // The last range starts at kChunk + 7 and asks for 2 * kChunk, but only kChunk + 993 bytes
    // remain, so it also covers a short read with eof set.
    for (const auto& [offset, length] : {Range{7, 100}, {7, kChunk}, {kChunk + 7, 2 * kChunk}}) {
      SCOPED_TRACE(testing::Message() << length << " bytes at " << offset);
      const std::string expected = text.substr(offset, length);
      const GuardedBuffers buffers({length});
      bool eof = false;
      uint64_t local = 0;
      const auto read = [&](fs::InodeRef* opened) {
        return client->ReadRPC(name != nullptr ? root : fid, name, offset, length, 1, buffers.iov(),
                               &eof, nullptr, &local, opened);
      };

      ASSERT_EQ(read(nullptr), std::ssize(expected));
      EXPECT_TRUE(SameBytes(buffers.Bytes().substr(0, expected.size()), expected));
      EXPECT_EQ(eof, expected.size() < length);
      EXPECT_EQ(client->itab().AcquireIfOpen(fid), nullptr);

      // Ends with this pass and so lets go of the file; held any longer, it would make the
      // AcquireIfOpen() check fail in the next pass.
      fs::InodeRef opened;
      ASSERT_EQ(read(&opened), std::ssize(expected));
      ASSERT_TRUE(opened);
      EXPECT_TRUE(fs::SameFid(opened->primaryFid(), fid));
      EXPECT_EQ(opened->fileSize(), text.size());
    }
  }
}

TEST_F(Reading, AdviceGoesOnceToEachFidOfARangeThatHasData) {
  MakeFile(text.substr(0, kChunk));
  // Leaves chunk 1 a hole that has no fid, and 4 bytes in chunk 2. As this bypasses the client,
  // the file is reopened to learn its new size.
  cluster.files().Write(kPath, 2 * kChunk, "tail");
  file = {};
  file = Open(kPath);
  // Every piece of advice fails, yet the callers below get 0, and the log must show no repeats.
  cluster.On(fs::AdviseFileProc).Status(ESRCH);
  // A count of 0 means up to the end of the file.
  EXPECT_EQ(client->AdviseFile(file.get(), fs::ADVISE_FILE_DONTNEED, 60000, 0), 0);
  // Offset plus count would overflow 64 bits here; the range is cut at the end of the file
  // instead.
  EXPECT_EQ(client->AdviseFile(file.get(), fs::ADVISE_FILE_DONTNEED, 2 * kChunk + 1, ~0ull), 0);
  EXPECT_EQ(client->AdviseFile(file.get(), fs::ADVISE_FILE_DONTNEED, 3 * kChunk, 1), 0);

  std::vector<Range> ranges;
  for (const auto& advice : cluster.log().Requests<fs::AdviseFileRequest>(fs::AdviseFileProc)) {
    EXPECT_EQ(advice.type(), fs::ADVISE_FILE_DONTNEED);
    ranges.emplace_back(advice.offset(), advice.count());
  }
  // Offsets count from the start of the chunk. The first call gives 60000 to 65536 on the primary,
  // the rest of chunk 0, nothing for the hole, and the 4 bytes of the tail. The second gives the 3
  // bytes after the tail's first, and the third, past the end, nothing.
  EXPECT_THAT(ranges, testing::ElementsAre(Range{60000, 5536}, Range{kCluster, kChunk - kCluster},
                                           Range{0, 4}, Range{1, 3}));
}

// ---- Through shared memory

struct ReadingLocally : testing::Test, DataPath {
  ReadingLocally() : DataPath(SetupFor(Route::kLocal)) {
    MakeFile(text, standin::Layout{0, fs::FCT_LZ4});
  }

  // Plain and compressed blocks, off the grid at both ends.
  uint64_t LocalBytesOfAGoodRead() {
    const ReadResult read = Read(kOffset, kLength);
    EXPECT_TRUE(SameBytes(read.bytes, text.substr(kOffset, kLength)));
    return read.localBytes;
  }

  // The range takes 2 bytes from the end of the first cluster, two whole blocks, and 98 bytes of a
  // fourth block.
  static constexpr uint64_t kOffset = kCluster - 2;
  static constexpr uint64_t kLength = 2 * kBlock + 100;
  const std::string text = SampleText(2 * kCluster);
};

TEST_F(ReadingLocally, TakesTheSocketOnlyWhenPoolOrServerInsist) {
  EXPECT_EQ(LocalBytesOfAGoodRead(), kLength);
  // One shared page for each of the four blocks touched.
  EXPECT_EQ(ReadRequests().back().shmindex_size(), 4);

  // The client still asks for shared pages, but the server sends the bytes over the socket, so
  // none count as local.
  cluster.switches().answer_local_reads_remotely = true;
  EXPECT_EQ(LocalBytesOfAGoodRead(), 0u);
  EXPECT_FALSE(ReadRequests().back().isremote());

  fs::Pages hoard;
  // Leaves 3 free pages where the read needs 4, so the client itself asks for a remote answer and
  // names no segment.
  ASSERT_TRUE(hoard.TakeShared(fs::shmem.TotalPages() - 3));
  EXPECT_EQ(LocalBytesOfAGoodRead(), 0u);
  EXPECT_TRUE(ReadRequests().back().isremote());
  EXPECT_FALSE(ReadRequests().back().has_shmsegid());
}

TEST_F(ReadingLocally, DistrustsTheServerAllTheSame) {
  // In turn: a wrong checksum, an entry of a whole block where 2 bytes were wanted, and socket
  // data that a local answer should not have.
  const std::function<void(Reply&, std::string&)> faults[] = {
      [](Reply& reply, std::string&) { reply.mutable_blockinfo(0)->set_crc(1); },
      [](Reply& reply, std::string&) { reply.mutable_blockinfo(0)->set_length(kBlock); },
      [](Reply&, std::string& data) { data = "for a local request"; },
  };
  for (const auto& fault : faults) {
    // Has no limit, so that a retry meets the fault too; it must be cancelled before the good
    // read.
    standin::Rule rule = cluster.On(Reads()).EditReply<Reply>(fault);
    EXPECT_EQ(Read(kOffset, kLength).result, -EIO);
    rule.Cancel();
    EXPECT_EQ(LocalBytesOfAGoodRead(), kLength);
  }
}

// ---- Bad replies

struct Fault {
  const char* name;
  std::function<void(Reply&, std::string&)> edit;
};

void SetLength(Reply& reply, std::string& data, int entry, uint32_t length) {
  // Uses the entry's old length, so it has to come before set_length(). Data and entry change
  // together, which leaves the length itself as the fault: taking entry 2 from 199 to 9000 adds
  // 8801 bytes.
  data.resize(data.size() - reply.blockinfo(entry).length() + length);
  reply.mutable_blockinfo(entry)->set_length(length);
  if (reply.has_datakey()) reply.set_encryptedlength(data.size());
}

// For a reply of three entries: plain, compressed, plain.
const Fault kMalformations[] = {
    {"a count above the request's",
     [](Reply& reply, std::string& data) {
       // Count, entry and data all grow by one and still agree with each other, so only a
       // comparison with the request can reject the reply.
       reply.set_count(reply.count() + 1);
       SetLength(reply, data, 2, reply.blockinfo(2).length() + 1);
     }},
    {"a huge count", [](Reply& reply, std::string&) { reply.set_count(~0u); }},
    {"a count that the entries exceed",
     [](Reply& reply, std::string&) { reply.set_count(reply.count() - 1); }},
    {"an entry too many", [](Reply& reply, std::string&) { reply.add_blockinfo(); }},
    {"an entry too few",
     [](Reply& reply, std::string& data) {
       // Takes the entry's bytes out of the data while the entry still exists; the unchanged count
       // is then what gives the reply away.
       SetLength(reply, data, 2, 0);
       reply.mutable_blockinfo()->RemoveLast();
     }},
    {"a long plain entry",
     [](Reply& reply, std::string& data) { SetLength(reply, data, 2, 9000); }},
    {"a short plain entry", [](Reply& reply, std::string& data) { SetLength(reply, data, 0, 1); }},
    {"a long compressed entry",
     [](Reply& reply, std::string& data) { SetLength(reply, data, 1, kBlock); }},
    {"an empty compressed entry",
     [](Reply& reply, std::string& data) { SetLength(reply, data, 1, 0); }},
    {"no raw data", [](Reply&, std::string& data) { data.clear(); }},
    {"too little raw data", [](Reply&, std::string& data) { data.pop_back(); }},
    {"too much raw data", [](Reply&, std::string& data) { data += "!"; }},
    {"data said to be in shared pages",
     [](Reply& reply, std::string& data) {
       reply.set_isremote(false);
       data.clear();
     }},
    {"an oversize envelope",
     [](Reply& reply, std::string&) {
       // Called just to make the field present, so that a reply on the plain route claims an
       // envelope as well.
       reply.mutable_datakey();
       reply.set_encryptedlength(1 << 30);
     }},
};

struct BadReplies : testing::TestWithParam<Route>, DataPath {
  BadReplies() : DataPath(SetupFor(GetParam(), fs::FCT_LZ4)) { MakeFile(text); }

  ReadResult ReadSample() {
    cluster.log().Clear();
    return Read(kOffset, kLength);
  }
  void ExpectGoodRead() {
    EXPECT_TRUE(SameBytes(ReadSample().bytes, text.substr(kOffset, kLength)));
  }

  // Takes 101 bytes from the end of one block, the whole next block and 199 bytes of a third. Only
  // the whole one travels compressed, which gives the three entries that kMalformations counts on.
  static constexpr uint64_t kOffset = kCluster + kBlock - 101;
  static constexpr uint64_t kLength = kBlock + 300;
  const std::string text = SampleText(2 * kCluster);
};

TEST_P(BadReplies, AMalformedOneIsAskedForOnceMoreAndThenFails) {
  for (const auto& [name, edit] : kMalformations) {
    SCOPED_TRACE(name);
    // The failing read uses up two of the three edits. The third spoils the first try of the good
    // read, which therefore needs two requests as well.
    cluster.On(Reads()).Times(3).EditReply<Reply>(edit);
    EXPECT_EQ(ReadSample().result, -EIO);
    EXPECT_EQ(ReadRequests().size(), 2u);
    ExpectGoodRead();
    EXPECT_EQ(ReadRequests().size(), 2u);
  }
}

TEST_P(BadReplies, AFailureKeepsItsStatusThoughDataFollowsIt) {
  // Entries and data stay in place behind the error; the good read afterwards shows that they did
  // not upset what follows.
  cluster.On(Reads()).Once().EditReply<Reply>([](Reply& reply) { reply.set_status(EACCES); });
  EXPECT_EQ(ReadSample().result, -EACCES);
  ExpectGoodRead();
}

INSTANTIATE_TEST_SUITE_P(Over, BadReplies, testing::Values(Route::kRemote, Route::kEncrypted),
                         [](const auto& route) {
                           return route.param == Route::kRemote ? "Plain" : "Encrypted";
                         });

void FlipLastByte(std::string& data) { data.back() ^= 1; }

TEST_F(Reading, AFlippedByteIsAskedForOnceMore) {
  MakeFile(text, standin::Layout{kChunk, fs::FCT_LZF});
  // Offset 1 lies in the first cluster, which is stored plain, and kCluster starts a compressed
  // block.
  for (const uint64_t offset : {uint64_t{1}, kCluster}) {
    cluster.log().Clear();
    cluster.On(Reads()).Once().EditData(FlipLastByte);
    EXPECT_TRUE(SameBytes(Read(offset, kBlock).bytes, text.substr(offset, kBlock)));
    const auto reads = ReadRequests();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_FALSE(reads[0].has_retryingoncrcfailure());
    EXPECT_TRUE(reads[1].retryingoncrcfailure());

    // Spoils the retry too, after which the read gives up.
    cluster.On(Reads()).Times(2).EditData(FlipLastByte);
    EXPECT_EQ(Read(offset, kBlock).result, -EIO);
  }
}

TEST_F(Reading, ABlockThatDoesNotDecompressIsAnError) {
  MakeFile(text, standin::Layout{kChunk, fs::FCT_LZF});
  for (const uint32_t type : {fs::FCT_LZF, fs::FCT_LZ4, fs::FCT_ZLIB, fs::FCT_OFF}) {
    cluster.On(Reads()).Once().EditReply<Reply>([type](Reply& reply, std::string& data) {
      data.assign(data.size(), '\xff');
      reply.mutable_blockinfo(0)->set_compressortype(type);
      // Computed over the garbage, so the checksum passes and the decompressor has to notice. The
      // edit happens once, so -EIO also shows that no retry took place, as that would have
      // succeeded.
      reply.mutable_blockinfo(0)->set_crc(fs::XorCrc32::ComputeAt(data.data(), 0, data.size()));
    });
    EXPECT_EQ(Read(kCluster, kBlock).result, -EIO) << type;
  }

  cluster.On(Reads()).EditReply<Reply>(
      [](Reply& reply) { reply.mutable_blockinfo(0)->clear_compressortype(); });
  EXPECT_TRUE(SameBytes(Read(kCluster, kBlock).bytes, text.substr(kCluster, kBlock)));
}

TEST(ReadingEncrypted, AnEnvelopeThatDoesNotOpenCountsAsAFailedCall) {
  DataPath path(SetupFor(Route::kEncrypted));
  const HeldClock clock;
  path.MakeFile("a secret");
  // Enough to use up all tries of the first read, which ends in -EAGAIN like a failed call, not in
  // the -EIO of a bad checksum.
  path.cluster.On(Reads()).Times(4).EditData(FlipLastByte);
  EXPECT_EQ(path.Read(0, 8).result, -EAGAIN);
  EXPECT_EQ(path.Read(0, 8).bytes, "a secret");
}

}  // namespace
}  // namespace vesk::test
