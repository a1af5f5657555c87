/*
 * Checks attribute changes, opening and closing of files, and what the client keeps in memory
 * about them. Open files are shared inodes that buffer writes and carry a size, and each test
 * write goes to the offset that this size gives, so a wrong size shows up as wrong file contents.
 * Several tests hold back or falsify one server reply and then compare the inode, the cache and
 * the stored file. The last test gives up a client whose file was never closed and follows the
 * order in which things are flushed and shut down.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <map>

#include "fs/client/fileclient/cc/core/path_ops.h"
#include "fs/common/trace/modules.h"
#include "tests/core/namespace_fixture.h"
#include "tests/support/captured_output.h"
#include "tests/support/wait_until.h"

namespace vesk::fs {
namespace {

class Opening : public NamespaceTest {
 protected:
  std::string TryOpen(const std::string& path) {
    InodeRef inode;
    const int err = client->Open(path, /*failIfNotRegular=*/true, &inode);
    return err == 0 ? Text(inode->primaryFid()) : Error(err);
  }

  // Writes at the size the inode believes in, so a stale size overwrites instead of appending. The
  // text is taken by value because an iovec needs a pointer to bytes that are not const.
  void Write(const InodeRef& inode, std::string text) {
    const iovec piece = {text.data(), text.size()};
    const int length = static_cast<int>(text.size());
    ASSERT_EQ(client->WriteBuffered(inode.get(), inode->fileSize(), length, 1, &piece), length);
  }
};

using Attributes = Opening;

TEST_F(Attributes, AChangeSendsExactlyWhatItsMaskSelects) {
  const FidMsg fid = files.MakeFile("/f");
  VesClntFileAttr change = WithMode(0640);
  change.uid = 5;
  change.gid = 6;
  change.mtime = 1500;
  change.atime = 2001;
  change.chunkSize = uint64_t{1} << 32;
  change.canCompress = false;
  change.compressorType = FCT_LZ4;
  // Attribute times are in milliseconds, while the message wants seconds and units of 100
  // microseconds: 1500 becomes 1 and 5000, and 2001 becomes 2 and 10.
  const auto at = [](FileTimeMsg* time, int sec, int husec) {
    time->set_sec(sec);
    time->set_husec(husec);
  };
  // For each mask bit, the message that it alone must produce. ReplBit adds no field at all, and
  // the two server time bits send a flag instead of a time.
  const std::map<BitMask, std::function<void(SetattrMsg&)>> fields = {
      {UserBit, [](auto& sattr) { sattr.set_uid(5); }},
      {GroupBit, [](auto& sattr) { sattr.set_gid(6); }},
      {ModeBit, [](auto& sattr) { sattr.set_mode(0640); }},
      {MtimeBit, [&](auto& sattr) { at(sattr.mutable_mtime(), 1, 5000); }},
      {AtimeBit, [&](auto& sattr) { at(sattr.mutable_atime(), 2, 10); }},
      {ReplBit, [](auto&) {}},
      {CompressBit, [](auto& sattr) { sattr.set_cancompress(false); }},
      {ChunkSizeBit, [](auto& sattr) { sattr.set_chunksize(uint64_t{1} << 32); }},
      {TruncateBit, [](auto& sattr) { sattr.set_size64(0); }},
      {CompressorTypeBit, [](auto& sattr) { sattr.set_compressortype(FCT_LZ4); }},
      {ServerMtimeBit, [](auto& sattr) { sattr.set_setservermtime(true); }},
      {ServerCtimeBit, [](auto& sattr) { sattr.set_setserverctime(true); }},
      {WireSecureBit, [](auto& sattr) { sattr.set_wiresecurityenabled(false); }},
  };
  // Whether this user may make each change is beside the point.
  cluster.On(SetattrSUProc).Status(EPERM);
  for (const auto& [bit, set] : fields) {
    // The other attributes stay filled in while one bit is set, so a field sent without its bit
    // makes the serialized messages differ.
    change.mask = bit;
    EXPECT_EQ(client->SetAttr(fid, change), EPERM);
    SetattrMsg expected;
    set(expected);
    EXPECT_EQ(LastRequest<SetattrRequest>(SetattrSUProc).sattr().SerializeAsString(),
              expected.SerializeAsString())
        << "bit " << bit;
  }

  cluster.log().Clear();
  // -1 stands for an attribute that was not given. Selecting it is refused before a request goes
  // out, which is why the log is emptied first.
  change.mode = change.uid = change.gid = -1;
  for (const BitMask bit : {ModeBit, UserBit, GroupBit}) {
    change.mask = bit;
    EXPECT_EQ(client->SetAttr(fid, change), EINVAL);
  }
  EXPECT_EQ(FileServerCalls(), 0);
}

TEST_F(Attributes, TheReplyToAChangeIsCachedAndWithoutOneTheOldAreDropped) {
  const FidMsg fid = files.MakeFile("/f", "123");
  VesClntFileAttr change = WithMode(0640);
  change.mask = ModeBit | MtimeBit;
  change.mtime = 1500;
  ASSERT_EQ(client->SetAttr(fid, change), 0);
  VesClntFileAttr fattr;
  ASSERT_EQ(client->GetAttr(fid, &fattr), 0);
  EXPECT_EQ(std::tuple(fattr.mode, fattr.mtime, fattr.fileSize), std::tuple(0640, 1500, 3));
  // The mode, the time and the size all came from the reply to the change, so no separate request
  // was needed.
  EXPECT_EQ(Count(GetattrProc), 0);

  // Without attributes in the reply the client cannot know the new state, and the cached mode 0640
  // must not outlive the change.
  cluster.On(SetattrSUProc).EditReply<SetattrResponse>([](auto& reply) { reply.clear_attr(); });
  change.mode = 0600;
  ASSERT_EQ(client->SetAttr(fid, change), 0);
  cluster.On(GetattrProc).Once().EditReply<GetattrResponse>([](auto& reply) {
    reply.clear_attr();
  });
  // The stripped reply turns into EINVAL, which proves that the server was asked; a cached answer
  // would have given 0. The failure is not remembered either, as the next call succeeds.
  EXPECT_EQ(client->GetAttr(fid, &fattr), EINVAL);
  ASSERT_EQ(client->GetAttr(fid, &fattr), 0);
  EXPECT_EQ(fattr.mode, 0600);
}

TEST_F(Attributes, TruncationComesAfterWhatWasWrittenBeforeIt) {
  const FidMsg fid = files.MakeFile("/f");
  InodeRef inode = Open("/f");
  Write(inode, "still buffered");
  VesClntFileAttr truncation;
  truncation.mask = TruncateBit;
  // The change goes by id and not through the inode, yet the buffered text has to be written out
  // or dropped before it. If that text were flushed afterwards, the file would end up longer than
  // "new".
  ASSERT_EQ(client->SetAttr(fid, truncation), 0);
  EXPECT_EQ(inode->fileSize(), 0);
  Write(inode, "new");
  ASSERT_EQ(inode.Close(), 0);
  EXPECT_EQ(files.Contents(fid), "new");
}

// One thread's answer is on its way while another thread changes the file.
class LateAnswers : public Opening {
 protected:
  LateAnswers() { files.MakeFile("/f", "old"); }

  // Holds the answer to `ask` until `change` is done. The flag is set once the server's reply
  // exists, so the reply describes the file as it was before the change. Starting the change
  // earlier could let its effect into the reply and leave nothing to test.
  void Overtake(const standin::Procedures& procedures, const std::function<void()>& ask,
                const std::function<void()>& change) {
    std::atomic<bool> answered = false;
    standin::Rule held =
        cluster.On(procedures).Once().HoldReply().Edit([&](auto&, auto&) { answered = true; });
    // The destructor of a future from std::async waits for its thread. It is declared last and so
    // goes first, while the flag and the rule that the thread's call uses still exist.
    const std::future<void> late = std::async(std::launch::async, ask);
    EXPECT_TRUE(test::WaitUntil([&] { return answered.load(); }));
    change();
    held.Release();
  }

  void List() {
    std::vector<VesClntFileAttr> entries;
    EXPECT_EQ(client->ReaddirPlus(root, "", &entries), 0);
  }

  void Append(const std::string& text) { Write(Open("/f"), text); }
};

TEST_F(LateAnswers, DoNotMakeTheNextAppendOverwriteTheLast) {
  InodeRef other;
  VesClntFileAttr fattr;
  const FidMsg fid = files.Fid("/f");
  // Each question brings back attributes of the file by another route, and each must be overtaken
  // by the same append.
  const std::pair<standin::Procedures, std::function<void()>> questions[] = {
      {ReaddirProc, [&] { List(); }},
      {PathWalkPlusProc, [&] { Lookup("/f"); }},
      {PathWalkPlusProc, [&] { other = Open("/f"); }},
      {GetattrProc, [&] { EXPECT_EQ(client->GetAttr(fid, &fattr), 0); }},
      {SetattrSUProc, [&] { EXPECT_EQ(client->SetAttr(fid, {}), 0); }},
      {CreateProc, [&] { EXPECT_EQ(client->Create(root, "f", {}, nullptr, &other), EEXIST); }},
  };
  std::string expected = "old";
  for (const auto& [procedure, ask] : questions) {
    // With the path still cached, a lookup or open could be answered without a request, and the
    // held rule would wait in vain.
    client->DeletePathFromCache("/f");
    Overtake(procedure, ask, [&] { Append("1"); });
    Append("2");
    // The open and create cases may leave a reference behind, which is dropped before the contents
    // are compared.
    other = {};
    // In the first round the late answer says 3 bytes while the file has 4. If it were believed,
    // "2" would land on top of "1" and give "old2" instead of "old12".
    ASSERT_EQ(files.Contents(fid), expected += "12");
  }
}

TEST_F(LateAnswers, DoNotBringBackTheSizeFromBeforeATruncation) {
  const InodeRef inode = Open("/f");
  const auto rewrite = [&] {
    EXPECT_EQ(Truncate(inode), 0);
    Write(inode, "n");
  };
  Overtake(
      ReaddirProc, [&] { List(); }, rewrite);
  // The late listing still reports the 3 bytes of "old", but the inode was truncated and then got
  // one byte.
  EXPECT_EQ(inode->fileSize(), 1);

  // What is asked afterwards counts again.
  files.Write("/f", 0, "another client's");
  List();
  // The other client's text has 16 characters, and a listing asked for after the local change is
  // allowed to replace the size.
  EXPECT_EQ(inode->fileSize(), 16);
}

TEST_F(Opening, CostsOneWalkForTwoOpensAndOneNameBelowAKnownDirectory) {
  const FidMsg file = files.MakeFile("/a/b/f");
  // Makes the directory's id known, so the walk of the open below starts there and sends only "f".
  ASSERT_EQ(Lookup("/a/b"), Stored("/a/b"));
  cluster.log().Clear();

  const InodeRef first = Open("/a/b/f");
  const InodeRef second = Open("/a/b/f");
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(Text(first->primaryFid()), Text(file));
  EXPECT_EQ(first->name(), "/a/b/f");
  EXPECT_EQ(FileServerCalls(), 1);
  EXPECT_THAT(LastRequest<PathWalkPlusRequest>(PathWalkPlusProc).pathcomponents(),
              testing::ElementsAre("f"));
}

TEST_F(Opening, SeesThroughAStaleDirectoryAndAStaleFile) {
  files.MakeDir("/d");
  ASSERT_EQ(Lookup("/d"), Stored("/d"));
  // Making /d/f creates /d anew under another id, while the client still holds the old one.
  files.Remove("/d");
  files.MakeFile("/d/f");
  EXPECT_EQ(TryOpen("/d/f"), Stored("/d/f"));

  // Only if the path is really cached does the ENOENT below show that a stale entry is noticed.
  ASSERT_TRUE(IsCached("/d/f"));
  files.Remove("/d/f");
  EXPECT_EQ(TryOpen("/d/f"), Error(ENOENT));
}

TEST_F(Opening, AsksForAttributesThatTheWalkLacksAndRetriesOnce) {
  files.MakeFile("/f");
  cluster.On(PathWalkPlusProc).EditReply<PathWalkPlusResponse>([](auto& reply) {
    reply.mutable_presult(0)->clear_attr();
  });
  // The first open uses up two of the three failures, with a fresh walk before each. The second
  // open meets the third, walks again and succeeds.
  cluster.On(GetattrProc).Times(3).Status(ESTALE);
  EXPECT_EQ(TryOpen("/f"), Error(ESTALE));
  EXPECT_EQ(Count(PathWalkPlusProc), 2);
  EXPECT_EQ(TryOpen("/f"), Stored("/f"));
}

TEST_F(Opening, RefusesWhatIsNotAFile) {
  files.MakeFile("/f");
  files.MakeDir("/d");
  files.MakeSymlink("/link", "/f");
  const test::CapturedStderr log;
  EXPECT_EQ(TryOpen("/d"), Error(EINVAL));
  EXPECT_TRUE(log.Contains("Open failed for file /d, attempt to open a directory"));

  InodeRef inode;
  // A name opened below a directory id is not followed if it is a symbolic link, and the reference
  // stays empty.
  EXPECT_EQ(client->OpenFid(root, "link", {}, &inode), EINVAL);
  EXPECT_FALSE(inode);
  ASSERT_EQ(client->OpenFid(root, "f", {}, &inode), 0);
  EXPECT_EQ(Text(inode->primaryFid()), Stored("/f"));
}

TEST_F(Opening, ByIdAsksNobodyAndPassesNoInventedAttributesOn) {
  const FidMsg fid = files.MakeFile("/f", "123", standin::Owned(kAlice, kAlice, 0644));
  const uint64_t replica = PackPeer(cluster.server(2).address(), cluster.server(2).port());
  // The caller supplies what an open would otherwise ask the servers for: the id, where a replica
  // is and the chunk size.
  const InodeRef inode = client->OpenFidWithParams(fid, {&replica, 1}, 1 << 20, 3);
  EXPECT_EQ(inode->chunkSize(), 1 << 20);
  EXPECT_EQ(Count({}), 0);

  VesClntFileAttr fattr;
  ASSERT_EQ(client->GetAttr(fid, &fattr), 0);
  EXPECT_EQ(fattr.mode, 0644);
  // The inode made from parameters has no attributes to offer, so they are fetched, from the
  // replica that the caller named. The reply then fills in the open inode as well.
  EXPECT_EQ(cluster.log().Calls(GetattrProc).at(0).server, 2);
  EXPECT_TRUE(inode->dataAttrs().valid);
}

TEST_F(Opening, AFileThatWasInvalidatedIsStillFlushedByItsClose) {
  files.MakeFile("/f");
  InodeRef inode = Open("/f");
  Write(inode, "kept");
  // This takes the inode out of use for later opens, but its buffer still holds data that exists
  // nowhere else.
  client->DeletePathFromCache("/f");
  EXPECT_FALSE(inode->Valid());
  EXPECT_EQ(inode.Close(), 0);
  EXPECT_EQ(files.Contents("/f"), "kept");
}

TEST_F(Opening, AFileStaysOpenThroughAMomentWithoutServersButNotThroughAStaleAnswer) {
  struct Case {
    const char* fault;
    std::function<void()> inject;
    bool staysOpen;
  };
  // In the first case the file server's error sends the client to look up the container, and that
  // fails once too. Both changes succeed in the end; only the stale answer says that the id itself
  // is gone.
  const Case cases[] = {
      {"no server for a moment",
       [&] {
         cluster.On(SetattrSUProc).Once().Status(ESRCH);
         cluster.On(vize::ContainerLookupProc).Once().Status(ENOENT);
       },
       true},
      {"stale", [&] { cluster.On(SetattrSUProc).Once().Status(ESTALE); }, false},
  };
  VesClntFileAttr change = WithMode(0600);
  change.mask = ModeBit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    files.MakeFile("/f", "data");
    const InodeRef inode = Open("/f");
    // The fault is set after the open, so that the change meets it and not the open.
    c.inject();
    const PathResult result = PathOps(client.get(), Module::Client)
                                  .WithFid("/f", /*resolveLast=*/true, [&](const FidMsg& fid) {
                                    return client->SetAttr(fid, change);
                                  });
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(files.Attr("/f").mode() & 0777, 0600);
    // A kept inode is shared by the next open, while an invalidated one is replaced by a new
    // object.
    EXPECT_EQ(inode->Valid(), c.staysOpen);
    EXPECT_EQ(Open("/f").get() == inode.get(), c.staysOpen);
    files.Remove("/f");
  }
}

// Stands in for the table client, and records what is asked of it.
class TableSpy : public InodeTableState, public ClientTableState {
 public:
  // The list belongs to the test and must outlive both spies, which write to it until the client
  // is gone.
  explicit TableSpy(std::vector<std::string>* events) : events_(events) {}
  int FlushPutBuffers(VesClient*) override {
    events_->push_back("flush");
    return EIO;
  }
  bool HasBufferedPuts() const override { return false; }
  void ResetTable() override { events_->push_back("reset"); }
  void Shutdown() override { events_->push_back("shutdown"); }

 private:
  std::vector<std::string>* events_;
};

TEST_F(Opening, AClientSendsWhatWasLeftOpenBeforeItGoes) {
  files.MakeFile("/f");
  InodeRef inode = Open("/f");
  std::vector<std::string> events;
  client->tableState().GetOrCreate<TableSpy>(&events);
  inode->tableState().GetOrCreate<TableSpy>(&events);
  // This is a second reference to the inode already open, and its close flushes the table state
  // and passes on that state's error.
  EXPECT_EQ(Open("/f").Close(), EIO);
  events.clear();

  Write(inode, "never closed");
  // Giving up the reference without a close leaves the text in the buffer, so only the client's
  // own end can send it.
  static_cast<void>(inode.release());
  VesClient::PutClient(client.release());
  EXPECT_EQ(files.Contents("/f"), "never closed");
  // Both spies share one list, so it shows the order between client and inode as well as within
  // each.
  EXPECT_THAT(events, testing::ElementsAre("shutdown", "flush", "reset"));
}

}  // namespace
}  // namespace vesk::fs
