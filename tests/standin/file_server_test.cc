// A lenient file server would hide the client's mistakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/shm.h>

#include "fs/proto/fileserver.pb.h"
#include "standin/blocks.h"
#include "standin/cluster.h"
#include "standin/envelope.h"
#include "standin/frame_client.h"
#include "standin/test_program.h"

namespace vesk::standin {
namespace {

constexpr uint64_t kChunk = 1 << 18;

// Repeats itself enough to compress, unlike Pattern, for which CompressBlock gives no stream.
std::string Text(size_t length) {
  std::string text;
  for (int line = 0; text.size() < length; ++line) text += "line " + std::to_string(line % 97);
  return text.substr(0, length);
}

TEST(StandinBlocks, MatchKnownBytes) {
  EXPECT_EQ(Checksum("abc"), 0x00636261u);
  // The second argument is the position of the first byte: at 2, a and b fill the word's upper two
  // bytes and c wraps to the lowest.
  EXPECT_EQ(Checksum("abc", 2), 0x62610063u);

  // Two literals, then copies from two bytes back: 31 of 264 bytes and one of 6.
  std::string lzf = "\001ab";
  // Each copy of 264 is the longest this format has; 2 + 31 * 264 + 6 = 8192, one whole block.
  for (int i = 0; i < 31; ++i) lzf += "\xe0\xff\x01";
  lzf += "\x80\x01";
  std::string block;
  while (block.size() < kBlockBytes) block += "ab";
  EXPECT_EQ(ExpandBlock(fs::FCT_LZF, lzf), block);
}

TEST(StandinBlocks, ExpandOnlyFromAWholeStream) {
  for (const auto type : {fs::FCT_LZF, fs::FCT_LZ4, fs::FCT_ZLIB}) {
    const std::string stream = CompressBlock(type, Text(kBlockBytes)).value();
    EXPECT_EQ(ExpandBlock(type, stream), Text(kBlockBytes));
    // A stream cut short and one with a byte left over are both refused, not expanded as far as
    // they go.
    EXPECT_EQ(ExpandBlock(type, stream.substr(0, stream.size() - 1)), std::nullopt);
    EXPECT_EQ(ExpandBlock(type, stream + "x"), std::nullopt);
    EXPECT_EQ(CompressBlock(type, Pattern(kBlockBytes)), std::nullopt);
  }
}

class StandinFileServer : public ::testing::Test {
 protected:
  template <typename Request>
  Frame Ask(fs::FSProg procedure, Request request, const std::string& data = "", int server = 0) {
    // Credentials set by a test are kept, even spoiled ones; only a request with none gets this
    // user's.
    if (!request.has_creds()) *request.mutable_creds() = ThisUser();
    FrameClient client(cluster_.server(server).port(), cluster_.server(server).address());
    EXPECT_TRUE(client.Authenticate(cluster_.authority().Issue()));
    return client.Call(fs::FileServerProgramId, procedure, request, data).value();
  }

  static fs::ReadFileRequest ReadOf(const fs::FidMsg& fid, uint64_t offset, uint32_t count) {
    fs::ReadFileRequest request;
    *request.mutable_fid() = fid;
    request.set_offset(offset);
    request.set_count(count);
    request.set_isremote(true);
    request.set_maxcompressortype(fs::FCT_ZLIB);
    return request;
  }

  Cluster cluster_{{.secure = true, .layout = {.chunk_size = kChunk}}};
  Files& files_ = cluster_.files();
};

TEST_F(StandinFileServer, StoresNothingOfAWriteThatItRefuses) {
  // Right in each field, so that each mistake below is the one cause of its refusal. The checksum
  // is that of abc at position 2.
  fs::WriteFileRequest sound;
  *sound.mutable_fid() = files_.MakeFile("/f", "", Owned(1000, 1000, 0644));
  *sound.mutable_creds() = User(1000);
  sound.set_offset(2);
  sound.set_count(3);
  sound.set_isremote(true);
  sound.add_blockinfo()->set_length(3);
  sound.mutable_blockinfo(0)->set_crc(0x62610063);
  const auto write = [&](const fs::WriteFileRequest& request, int server = 0) {
    return Ask(fs::FileWriteProc, request, "abc", server).As<fs::WriteFileResponse>().status();
  };

  using Request = fs::WriteFileRequest;
  // The checksum depends on the offset modulo 4, so offset 1 breaks it, while 8190 and 65,538
  // leave it right and must fail for their range: bytes 8190 to 8192 lie in two blocks. User 1001
  // is in the file's group, but 0644 lets the group only read.
  const std::pair<int, std::function<void(Request&)>> mistakes[] = {
      {EBADE, [](Request& r) { r.set_offset(1); }},
      {EINVAL, [](Request& r) { r.set_count(4); }},
      {EINVAL, [](Request& r) { r.set_offset(8190); }},
      {EINVAL, [](Request& r) { r.set_offset(65536 + 2); }},
      {EINVAL, [](Request& r) { r.set_compressortype(fs::FCT_LZ4); }},
      {EINVAL, [](Request& r) { r.set_isremote(false); }},
      {ESTALE, [](Request& r) { r.mutable_fid()->set_uniq(1); }},
      {EACCES, [](Request& r) { *r.mutable_creds() = User(1001, {1000}); }},
      {EACCES, [](Request& r) { r.mutable_creds()->clear_uid(); }},
  };
  for (const auto& [status, spoil] : mistakes) {
    Request request = sound;
    spoil(request);
    EXPECT_EQ(write(request), status);
  }
  EXPECT_EQ(write(sound, 1), ENODEV) << "a replica";
  files_.SetAttr("/f", Layout{.wire_security = true});
  EXPECT_EQ(write(sound), EACCES) << "in the clear";
  EXPECT_EQ(files_.Contents("/f"), "");

  files_.SetAttr("/f", Layout{});
  EXPECT_EQ(write(sound), 0);
  EXPECT_EQ(files_.Contents("/f"), std::string("\0\0abc", 5));
}

TEST_F(StandinFileServer, SendsWholeBlocksCompressedAndPartialOnesPlain) {
  // Filelet 1 holds what follows the first chunk, 2 * 8192 + 5 = 16,389 bytes. From 8190 on that
  // leaves 8199, in three pieces: 2 bytes, a whole block and 5 bytes.
  const std::string text = Text(kChunk + 2 * kBlockBytes + 5);
  files_.MakeFile("/f", text, Layout{kChunk, fs::FCT_LZ4, true});
  const Frame reply = Ask(fs::FileReadMCProc, ReadOf(files_.Filelet("/f", 1).value(), 8190, 20000));
  const auto response = reply.As<fs::ReadFileResponse>();
  ASSERT_EQ(response.count(), 2 + kBlockBytes + 5);
  ASSERT_EQ(response.blockinfo_size(), 3);
  const std::string data = Unseal(response.datakey().key(), reply.data).value();
  EXPECT_EQ(response.blockinfo(0).crc(), Checksum(data.substr(0, 2), 2));
  const std::string middle = data.substr(2, response.blockinfo(1).length());
  EXPECT_EQ(
      data.substr(0, 2) + ExpandBlock(fs::FCT_LZ4, middle).value() + data.substr(2 + middle.size()),
      text.substr(kChunk + 8190));
}

TEST_F(StandinFileServer, ReadsIntoSharedPagesAndLetsGoOfThemWithTheConnection) {
  const int segment = shmget(IPC_PRIVATE, 2 * kBlockBytes, 0600);
  const char* pages = static_cast<char*>(shmat(segment, nullptr, 0));
  // Linux keeps a removed segment while someone is attached and still lets others attach by its
  // number, so the server can use it and nothing stays behind if the test dies.
  shmctl(segment, IPC_RMID, nullptr);
  const std::string contents = Pattern(9000);
  fs::ReadFileRequest request = ReadOf(files_.MakeFile("/f", contents), 8000, 1000);
  request.set_isremote(false);
  request.set_shmsegid(segment);
  request.add_shmindex(1);
  // The segment has pages 0 and 1, so index 2 lies outside it. The good request puts the first
  // block in page 1 and the second in page 0: 192 bytes at 8000, then 808 from the start.
  request.add_shmindex(2);
  EXPECT_EQ(Ask(fs::FileReadMCProc, request).As<fs::ReadFileResponse>().status(), EINVAL);
  request.set_shmindex(1, 0);
  EXPECT_EQ(Ask(fs::FileReadMCProc, request).data, "");
  EXPECT_EQ(std::string(pages + kBlockBytes + 8000, 192) + std::string(pages, 808),
            contents.substr(8000));

  // With this side detached only the server can keep the segment. Once its connections have closed
  // the segment must be gone, so even asking for its state fails.
  shmdt(pages);
  ASSERT_TRUE(cluster_.server(0).WaitForOpenConnections(0));
  shmid_ds status;
  EXPECT_NE(shmctl(segment, IPC_STAT, &status), 0);
}

TEST_F(StandinFileServer, PreparedBlocksCarryTrueChecksums) {
  const fs::FidMsg file = files_.MakeFile("/f");
  files_.SetSize(file, 65536);
  // The file has a size but no written bytes; with this switch the server answers reads from
  // Pattern blocks.
  cluster_.switches().discard_writes = true;
  const Frame reply = Ask(fs::FileReadMCProc, ReadOf(file, 8001, 4096));
  const auto response = reply.As<fs::ReadFileResponse>();
  EXPECT_EQ(reply.data, (Pattern(kBlockBytes) + Pattern(kBlockBytes)).substr(8001, 4096));
  // 8192 - 8001 = 191 bytes come from the first block, summed at their position in it; the rest
  // begins a block.
  EXPECT_EQ(response.blockinfo(0).crc(), Checksum(reply.data.substr(0, 191), 8001));
  EXPECT_EQ(response.blockinfo(1).crc(), Checksum(reply.data.substr(191)));
}

TEST_F(StandinFileServer, StopsAWalkWhereTheClientMustTakeOver) {
  files_.MakeFile("/a/file");
  files_.MakeSymlink("/a/link", "file");
  files_.MakeVolume("projects", "/a/volume");
  files_.MakeDirInOtherContainer("/a/far");
  // Each walk goes to a, then the name, then a again. results counts the entries found, the one it
  // stops at included: 2 for link, 1 for missing. Under file the third step fails, as that is no
  // directory. The status stays 0 where the client can go on by itself.
  const struct {
    const char* name;
    int status;
    fs::PathWalkStatus outcome;
    int results;
  } walks[] = {
      {"link", 0, fs::WalkAbortedAtSymlink, 2},       {"volume", 0, fs::WalkAbortedAtVolLink, 2},
      {"far", 0, fs::WalkAbortedAtContainer, 2},      {"..", 0, fs::WalkDone, 3},
      {"missing", ENOENT, fs::WalkAbortedOnError, 1}, {"file", ENOTDIR, fs::WalkAbortedOnError, 2}};
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.name);
    fs::PathWalkPlusRequest request;
    *request.mutable_parent() = files_.Fid("/");
    for (const char* name : {"a", walk.name, "a"}) request.add_pathcomponents(name);
    const auto response = Ask(fs::PathWalkPlusProc, request).As<fs::PathWalkPlusResponse>();
    EXPECT_EQ(response.status(), walk.status);
    EXPECT_EQ(response.pstatus(), walk.outcome);
    EXPECT_EQ(response.presult_size(), walk.results);
  }
}

}  // namespace
}  // namespace vesk::standin
