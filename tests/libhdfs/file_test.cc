/*
 * Drives the C file API against a simulated cluster and checks each effect from the other side.
 * Tests open, read, write and close through the handle from fs(), while `files` prepares or
 * inspects what the cluster holds and cluster.On() makes chosen requests fail or changes their
 * replies. ERRNO_OF pairs a failing call with the errno it leaves. Where options matter, Configure
 * comes before the first fs(), since connecting reads them.
 */
#include <climits>

#include "tests/libhdfs/api_fixture.h"
#include "tests/support/held_clock.h"

namespace vesk::fs::libhdfs {
namespace {

using standin::Layout;
using testing::ElementsAre;

constexpr tSize kChunk = 131072;

using Files = Api;

TEST_F(Files, ANewFileAndItsParentsGetTheModeAndTheBlockSize) {
  const std::string data = test::RandomBytes(600'000);
  tSize nameSize = -1;
  const hdfsFile file = hdfsOpenFile2(fs(), "/a/b/f", O_WRONLY, 0, 0, kChunk, &nameSize);
  ASSERT_NE(file, nullptr);
  EXPECT_GE(nameSize, 0);
  EXPECT_EQ(Write(file, ""), 0);
  EXPECT_EQ(Write(file, data), 600'000);
  EXPECT_EQ(hdfsTell(fs(), file), 600'000);
  EXPECT_EQ(hdfsFlush(fs(), file), 0);
  // All five chunks, the last holding 600,000 - 4 * 131072 = 75,712 bytes, must be on the cluster
  // after hdfsFlush alone, before the close.
  EXPECT_TRUE(files.Contents("/a/b/f") == data);
  Close(file);

  EXPECT_EQ(Stat("/a/b/f")->mSize, 600'000);
  for (const std::string path : {"/a", "/a/b", "/a/b/f"}) {
    const Info info = Stat(path);
    EXPECT_EQ(info->mKind, path == "/a/b/f" ? 'F' : 'D') << path;
    EXPECT_EQ(info->mPermissions, 0755) << path;
    EXPECT_EQ(info->mBlockSize, kChunk) << path;
  }
}

struct SecureFiles : Api {
  SecureFiles() : Api({.name = "c1", .secure = true}) {
    Configure({{"fs.vesk.io.remoteonly", "true"}});
  }
};

TEST_F(SecureFiles, UnalignedReadsFillExactlyTheirBuffersWhateverTheLayout) {
  const std::string data = test::SampleText(200'000);
  for (const bool sealed : {false, true}) {
    for (const FileCompressionType compression : {FCT_OFF, FCT_LZ4}) {
      const std::string path = "/f" + std::to_string(sealed) + std::to_string(compression);
      SCOPED_TRACE(path);
      files.MakeFile(path, data, Layout{kChunk, compression, sealed});
      const hdfsFile file = Open(path);
      ASSERT_EQ(hdfsSeek(fs(), file, 5000), 0);
      EXPECT_EQ(Read(file, 10000), data.substr(5000, 10000));
      // A read at a given offset leaves the position alone: 5000 + 10000 is still 15000
      // afterwards. The next read asks for 300,000 bytes but gets the remaining 185,000, and the
      // one after that gets none.
      EXPECT_EQ(Read(file, 100, 73728), data.substr(73728, 100));
      EXPECT_EQ(hdfsTell(fs(), file), 15000);
      EXPECT_TRUE(Read(file, 300'000) == data.substr(15000));
      EXPECT_EQ(Read(file, 1), "");
      Close(file);
    }
  }
}

TEST_F(Files, AReaderSeesWhatIsStillBuffered) {
  const std::string data = test::RandomBytes(10000);
  const hdfsFile writer = Open("/f", O_WRONLY);
  Write(writer, data);
  // Nothing has flushed the writer yet, so these bytes can only come from its buffer. Unlike
  // O_WRONLY, O_RDWR does not empty the existing file.
  const hdfsFile reader = Open("/f", O_RDWR);
  EXPECT_EQ(Read(reader, 100), data.substr(0, 100));

  // A buffer that lies wholly beyond the read makes a hole of what was the end.
  ASSERT_EQ(hdfsSeek(fs(), writer, 50000), 0);
  Write(writer, "tail");
  EXPECT_EQ(Read(reader, 10, 20000), std::string(10, '\0'));
  // The reader stands at 100 after its first read, yet the count is the whole size of the file,
  // 50000 + 4.
  EXPECT_EQ(hdfsAvailable(fs(), reader), 50004);
  Close(writer);
  Close(reader);
}

TEST_F(Files, AnExistingFileIsEmptiedOrAppendedToAlsoBehindALink) {
  files.MakeSymlink("/link", "/f");
  files.MakeFile("/f");
  for (const char* path : {"/f", "/link"}) {
    SCOPED_TRACE(path);
    Put(path, "a long first text");
    // The shorter text must replace the longer one whole, with no tail of it left behind.
    Put(path, "short");
    EXPECT_EQ(files.Contents("/f"), "short");
    Put(path, " and more", O_WRONLY | O_APPEND);
    EXPECT_EQ(files.Contents("/f"), "short and more");
    Close(Open(path, O_WRONLY));
    EXPECT_EQ(Stat("/f")->mSize, 0);
  }
}

TEST_F(Files, OpenSaysWhyItFailed) {
  files.MakeFile("/d/f", "intact");
  files.MakeSymlink("/link", "/d/f");
  // This refusal lasts to the end of the test. Emptying an existing file runs into it, so O_WRONLY
  // fails with EACCES and the old text survives, while the append below succeeds.
  cluster.On(standin::Setattrs()).Status(EACCES);
  struct Case {
    const char* path;
    int flags, error;
  };
  for (const Case& c : {Case{"/missing", O_RDONLY, ENOENT},
                        {"/missing", O_RDWR | O_CREAT, ENOENT},
                        {"/d", O_RDONLY, EINVAL},
                        {"/d", O_WRONLY, EINVAL},
                        {"/d/f/g", O_WRONLY, ENOTDIR},
                        {"/d/f", O_WRONLY, EACCES},
                        {"/link", O_WRONLY, EACCES}}) {
    EXPECT_EQ(ERRNO_OF(hdfsOpenFile(fs(), c.path, c.flags, 0, 0, 0)), c.error) << c.path;
  }
  EXPECT_EQ(files.Contents("/d/f"), "intact");

  cluster.On(CreateProc).EditReply<CreateResponse>([](auto& reply) { reply.clear_child(); });
  Put("/d/f", "!", O_WRONLY | O_APPEND);
  EXPECT_EQ(files.Contents("/d/f"), "intact!");
}

TEST_F(Files, ALostWriteFailsFlushWriteAndCloseButNoReader) {
  standin::Rule full = cluster.On(standin::Writes()).Status(ENOSPC);
  const hdfsFile writer = Open("/f", O_WRONLY);
  const hdfsFile reader = Open("/f");
  // The write only fills the buffer, so it reports success; the flush is the first call to meet
  // ENOSPC. From then on the handle keeps the error, and the later write and the close repeat it.
  EXPECT_EQ(Write(writer, "lost"), 4);
  EXPECT_EQ(ERRNO_OF(hdfsFlush(fs(), writer)), ENOSPC);
  EXPECT_EQ(ERRNO_OF(Write(writer, "more")), ENOSPC);
  Close(reader);
  EXPECT_EQ(ERRNO_OF(hdfsCloseFile(fs(), writer)), ENOSPC);

  const hdfsFile unflushed = Open("/g", O_WRONLY);
  EXPECT_EQ(Write(unflushed, "lost"), 4);
  EXPECT_EQ(ERRNO_OF(hdfsCloseFile(fs(), unflushed)), ENOSPC);

  // The error belonged to the old handles, not to the path: a new open of the same file writes
  // normally.
  full.Cancel();
  Put("/f", "kept");
  EXPECT_EQ(files.Contents("/f"), "kept");
}

TEST_F(Files, AReadThatFailsInALaterSliceKeepsThePositionItReached) {
  files.MakeFile("/f", test::RandomBytes(400'000), Layout{.chunk_size = 0});
  const hdfsFile file = Open("/f");
  // The first request succeeds and the second fails. hdfsRead reports only the error, but the
  // position has moved past the 262144 bytes that did arrive.
  cluster.On(standin::Reads()).Skip(1).Status(EIO);
  std::vector<char> buffer(400'000);
  EXPECT_EQ(ERRNO_OF(hdfsRead(fs(), file, buffer.data(), 400'000)), EIO);
  EXPECT_EQ(hdfsTell(fs(), file), 262144);
  Close(file);
}

TEST_F(Files, AFileFoundToBeGoneRefusesReadsAndWritesButCloses) {
  const test::HeldClock keepsThePathCached;
  const hdfsFile writer = Open("/f", O_WRONLY);
  const hdfsFile reader = Open("/f");
  files.Remove("/f");
  // The removal bypasses the client, whose cached path still leads to the file. This failing call
  // is how the client learns that the file is gone, which turns later reads and writes into
  // ESTALE.
  EXPECT_EQ(ERRNO_OF(hdfsChmod(fs(), "/f", 0600)), ENOENT);

  char byte = 0;
  EXPECT_EQ(ERRNO_OF(hdfsRead(fs(), reader, &byte, 1)), ESTALE);
  EXPECT_EQ(ERRNO_OF(Write(writer, "x")), ESTALE);
  EXPECT_EQ(hdfsFlush(fs(), writer), 0);
  Close(writer);
  Close(reader);
}

TEST_F(Files, StatisticsTellLocalBytesFromRemoteOnes) {
  files.MakeFile("/f", test::RandomBytes(30000));
  const hdfsFile file = Open("/f");
  Read(file, 10000);
  cluster.switches().answer_local_reads_remotely = true;
  // Only 20000 of the 50000 bytes asked for are left, so the total is 30000, of which 10000 were
  // local.
  Read(file, 50000);

  hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(file, &stats), 0);
  EXPECT_THAT(*stats, testing::FieldsAre(30000, 10000, 0));
  EXPECT_EQ(hdfsReadStatisticsGetRemoteBytesRead(stats), 20000);
  hdfsFileFreeReadStatistics(stats);
  Close(file);
}

TEST_F(Files, SizesBeyond31BitsAreClampedOrKeptWhole) {
  constexpr uint64_t kHuge = uint64_t{5} << 30;
  Configure({{"dfs.block.size", std::to_string(kHuge)}});
  cluster.On(standin::Mkdirs()).EditReply<MkdirResponse>([](auto& reply) {
    // 5 GiB is 655,360 blocks of 8192 bytes. Turned back into bytes, that exceeds a 32-bit tSize,
    // so the caller sees INT32_MAX.
    reply.set_containernumblocks(kHuge / 8192);
  });
  tSize nameSize = 0;
  EXPECT_EQ(hdfsCreateDirectory2(fs(), "/d", &nameSize), 0);
  EXPECT_EQ(nameSize, INT32_MAX);
  EXPECT_EQ(files.Attr("/d").chunksize(), kHuge);

  const hdfsFile file = Open("/f", O_WRONLY);
  // One byte written at 5 GiB gives the file its size without sending the data before it.
  ASSERT_EQ(hdfsSeek(fs(), file, kHuge), 0);
  Write(file, "x");
  EXPECT_EQ(hdfsAvailable(fs(), file), INT_MAX);
  Close(file);
  EXPECT_EQ(Stat("/f")->mSize, kHuge + 1);
  EXPECT_EQ(Stat("/f")->mBlockSize, kHuge);
}

struct Blocks : Api {
  // Nothing for NULL.
  std::vector<std::vector<std::string>> Hosts(const char* path, tOffset start, tOffset length) {
    std::vector<std::vector<std::string>> blocks;
    char*** lists = hdfsGetHosts(fs(), path, start, length);
    if (lists == nullptr) return blocks;
    // Both the outer array and each host list end with a null pointer. The names are copied out
    // before hdfsFreeHosts releases them.
    for (char*** list = lists; *list != nullptr; ++list) {
      blocks.emplace_back();
      for (char** host = *list; *host != nullptr; ++host) blocks.back().emplace_back(*host);
    }
    hdfsFreeHosts(lists);
    return blocks;
  }

  // Edits the whole container, so every file or filelet stored in it moves to `server` as well.
  void KeepOnlyOn(const FidMsg& fid, int server) {
    cluster.locations().EditContainer(fid.cid(), [&](standin::Container& container) {
      container.servers = {server};
      container.master = server;
    });
  }
};

TEST_F(Blocks, ARangeHasOneHostListForEachChunkOfTheFileThatItTouches) {
  files.MakeFile("/f", test::RandomBytes(400'000), Layout{kChunk});
  struct Case {
    tOffset start, length;
    size_t blocks;
  };
  // Three chunks cover 393,216 bytes, so 400,000 need a fourth. Bytes 131071 and 131072 lie on
  // either side of a boundary. In the last case start plus length would overflow 64 bits, so the
  // range has to be cut at the end of the file.
  for (const Case& c : {Case{0, 400'000, 4}, {131071, 2, 2}, {399'999, INT64_MAX, 1}}) {
    EXPECT_EQ(Hosts("/f", c.start, c.length).size(), c.blocks) << c.start;
  }
  EXPECT_EQ(ERRNO_OF(hdfsGetHosts(fs(), "/f", 400'000, 1)), kErrnoUnchanged);
  EXPECT_EQ(ERRNO_OF(hdfsGetHosts(fs(), "/f", 5, 0)), kErrnoUnchanged);
  EXPECT_EQ(ERRNO_OF(hdfsGetHosts(fs(), "/missing", 0, 1)), kErrnoUnchanged);
  EXPECT_EQ(Hosts("/", 0, 1).size(), 1u);
}

TEST_F(Blocks, AHoleReportsTheHostsOfThePrimary) {
  const FidMsg primary = files.MakeFile("/f", "", Layout{kChunk});
  // Writing only at kChunk leaves the first chunk a hole. With the primary on node0 and the
  // filelet of the second chunk on node2, the result shows which of them answered for the hole.
  files.Write(primary, kChunk, "x");
  KeepOnlyOn(primary, 0);
  KeepOnlyOn(*files.Filelet(primary, 1), 2);
  EXPECT_THAT(Hosts("/f", 0, 2 * kChunk), ElementsAre(ElementsAre("node0"), ElementsAre("node2")));
}

}  // namespace
}  // namespace vesk::fs::libhdfs
