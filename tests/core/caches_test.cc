/*
 * Tests the client's two caches: one from a path and user to a file id, and the table of inodes
 * with their attributes. The path cache is built on the inode table, and purging a path also drops
 * the cached attributes of its file unless that file is open. An open holds its inode until the
 * matching release, whereas attributes that were merely cached age out. Time moves only when a
 * test advances the held clock, so lifetimes are checked to the second.
 */
#include <gmock/gmock.h>

#include <set>
#include <thread>

#include "fs/client/fileclient/cc/core/fid_cache.h"
#include "fs/client/fileclient/cc/core/inode_tab.h"
#include "tests/support/held_clock.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using IfCached = InodeTab::IfCached;

constexpr uid_t kUser = 7;

FidMsg Fid(uint32_t number) { return MakeFid(1, number, 2); }

AttrMsg Sized(uint64_t size) {
  AttrMsg attr;
  attr.set_size(size);
  return attr;
}

VesClntFileAttr Record(uint64_t size, uint64_t chunkSize = 0) {
  VesClntFileAttr fattr;
  GetAttrFromMsg(Sized(size), &fattr);
  fattr.chunkSize = chunkSize;
  return fattr;
}

class Caches : public testing::Test {
 protected:
  bool HasPath(std::string_view path, uid_t uid = kUser) {
    FidMsg fid;
    return paths.GetFidFromCache(path, uid, &fid);
  }
  bool HasAttrs(uint32_t number) { return inodes.FillFattrFromInodeCache(Fid(number), nullptr); }
  // Each call takes one hold on the inode, which lasts until a Release. With kUpdate the given
  // attributes replace cached ones.
  Inode* Open(uint32_t number, const VesClntFileAttr& fattr = Record(0)) {
    return inodes.Acquire(Fid(number), fattr, IfCached::kUpdate).inode;
  }

  // The order matters: time is held before the tables are built, and the path cache points at the
  // inode table above it.
  test::HeldClock clock;
  InodeTab inodes;
  FidCache paths{&inodes, /*dontCache=*/false};
};

// A server chooses the numbers of the files that a listing caches here.
TEST(FidKey, FilesWhoseNumbersAddUpAlikeHashApart) {
  constexpr uint32_t kFiles = 1000;
  constexpr uint32_t kSum = 1 << 20;
  std::set<size_t> hashes;
  for (uint32_t i = 0; i < kFiles; ++i) {
    hashes.insert(FidKey::Hash()({.cid = 3, .cinum = i, .uniq = kSum - i}));
    hashes.insert(FidKey::Hash()({.cid = 3 + i, .cinum = kSum - 2 * i, .uniq = 0}));
  }
  EXPECT_EQ(hashes.size(), 2 * kFiles);
}

TEST_F(Caches, APathLivesThreeSecondsFromItsLastUseByItsOwnUser) {
  paths.CreateFidCacheEntry("/a", kUser, Fid(1));
  // A second entry for the same path and user replaces the first, as the number 2 below shows.
  paths.CreateFidCacheEntry("/a", kUser, Fid(2));
  for (int i = 0; i < 3; ++i) {
    // Three hits 2 seconds apart span 6 seconds, so each must have renewed the entry. The other
    // user's miss does not renew it: 2 + 1 seconds after the last hit it is gone.
    clock.Advance(2s);
    FidMsg fid;
    ASSERT_TRUE(paths.GetFidFromCache("/a", kUser, &fid));
    EXPECT_EQ(fid.cinum(), 2);
  }
  clock.Advance(2s);
  EXPECT_FALSE(HasPath("/a", kUser + 1));
  clock.Advance(1s);
  EXPECT_FALSE(HasPath("/a"));
}

TEST_F(Caches, TheLeastRecentlyUsedPathMakesRoom) {
  for (size_t i = 0; i < FidCache::kMaxEntries; ++i) {
    paths.CreateFidCacheEntry(std::to_string(i), kUser, Fid(i));
  }
  // The hit makes 0 the most recently used, which leaves 1 as the entry to go.
  ASSERT_TRUE(HasPath("0"));
  paths.CreateFidCacheEntry("new", kUser, Fid(1));
  EXPECT_FALSE(HasPath("1"));
  for (const char* path : {"0", "2", "new"}) EXPECT_TRUE(HasPath(path)) << path;
}

TEST_F(Caches, APurgeGoesByPrefixWhoeverTheUserAndSparesOpenFiles) {
  paths.CreateFidCacheEntry("/a", kUser, Fid(1));
  paths.CreateFidCacheEntry("/a/b/c", kUser + 1, Fid(2));
  paths.CreateFidCacheEntry("/a/bc", kUser, Fid(3));
  inodes.CreateOrUpdate(Fid(1), Sized(0));
  inodes.CreateOrUpdate(Fid(2), Sized(0));
  const Inode* open = Open(3);

  // The prefix is compared as plain text, so /a/b also takes /a/bc. The inode of that path is open
  // and stays valid.
  paths.PurgeFidCacheEntries({"/x", "/a/b"});
  EXPECT_TRUE(HasPath("/a") && HasAttrs(1));
  EXPECT_FALSE(HasPath("/a/b/c", kUser + 1) || HasAttrs(2));
  EXPECT_FALSE(HasPath("/a/bc"));
  EXPECT_TRUE(open->Valid());
}

TEST_F(Caches, AttributesLastTwoSecondsOrUntilTheLastClose) {
  inodes.CreateOrUpdate(Fid(1), Sized(0));
  Inode* open = Open(2);
  // The second open gives the same inode and a second hold, so it takes two releases to let go of
  // it.
  ASSERT_EQ(Open(2), open);
  clock.Advance(2s);
  EXPECT_TRUE(HasAttrs(1));
  clock.Advance(1s);
  EXPECT_FALSE(HasAttrs(1));

  inodes.Release(open);
  EXPECT_TRUE(HasAttrs(2));
  // Fresh attributes do not help: the last release drops them even though no time has passed since
  // this update.
  inodes.CreateOrUpdate(Fid(2), Sized(0));
  inodes.Release(open);
  EXPECT_FALSE(HasAttrs(2));
}

TEST_F(Caches, AnOpenKeepsCachedAttributesOnlyWhileTheyAreFresh) {
  inodes.CreateOrUpdate(Fid(1), Sized(10));
  clock.Advance(3s);
  inodes.CreateOrUpdate(Fid(2), Sized(10));
  // File 1 was cached 3 seconds ago and takes the opener's size; file 2 was cached just now and
  // keeps its own.
  EXPECT_EQ(inodes.Acquire(Fid(1), Record(20), IfCached::kKeep).inode->fileSize(), 20);
  EXPECT_EQ(inodes.Acquire(Fid(2), Record(20), IfCached::kKeep).inode->fileSize(), 10);
}

TEST_F(Caches, OnlyTruncationLowersTheSizeOfAFileThatWasWritten) {
  Inode* inode = Open(1, Record(50));
  inode->set_name("/f");
  inodes.CreateOrUpdate(Fid(1), Sized(40));
  EXPECT_EQ(inode->fileSize(), 40);

  // Before this, the server's smaller size was accepted. Once the file has grown locally, a
  // smaller size may come from before the write, so neither an update nor an open lowers it, while
  // a larger one still counts.
  inode->GrowFileSize(100);
  inodes.CreateOrUpdate(Fid(1), Sized(40));
  Open(1, Record(40));
  EXPECT_EQ(inode->fileSize(), 100);
  inodes.CreateOrUpdate(Fid(1), Sized(200));
  EXPECT_EQ(inode->fileSize(), 200);
  inodes.MarkTruncated(Fid(1));
  EXPECT_EQ(inode->fileSize(), 0);
  EXPECT_EQ(inode->name(), "/f");
}

TEST_F(Caches, AWriteReplyChangesNeitherLayoutNorSizeAndNeverTurnsTheTimeBack) {
  VesClntFileAttr fattr = Record(100, 1 << 20);
  fattr.fileType = FTRegular;
  fattr.mtime = 5000;
  Inode* inode = Open(1, fattr);

  AttrMsg filelet = Sized(999);
  filelet.set_type(FTFilelet);
  filelet.set_chunksize(1);
  filelet.set_mode(0600);
  // 4 seconds are 4000 ms, earlier than the file's 5000, so the time stays; the 6 seconds further
  // down move it on. The mode is taken over in either case.
  filelet.mutable_mtime()->set_sec(4);
  inode->ApplyPostWriteAttr(filelet);
  fattr = inode->fattr();
  EXPECT_EQ(std::tuple(fattr.fileSize, fattr.chunkSize, fattr.fileType, fattr.mode, fattr.mtime),
            std::tuple(100, 1 << 20, FTRegular, 0600, 5000));

  filelet.mutable_mtime()->set_sec(6);
  inode->ApplyPostWriteAttr(filelet);
  EXPECT_EQ(inode->fattr().mtime, 6000);
}

TEST_F(Caches, AFullTableRecyclesItsOldestCachedInodeAndNeverAnOpenOne) {
  const Inode* open = Open(0);
  // With file 0 held open, caching LruSz more files pushes out the oldest of them, file 1.
  for (uint32_t i = 1; i <= InodeTab::LruSz; ++i) inodes.CreateOrUpdate(Fid(i), Sized(i));
  EXPECT_FALSE(HasAttrs(1));
  EXPECT_TRUE(HasAttrs(2));

  // With all inodes open there is nothing to recycle, so the table has to grow past LruSz instead
  // of failing.
  for (uint32_t i = 1; i <= InodeTab::LruSz; ++i) ASSERT_EQ(Open(i)->fileSize(), 0);
  size_t next = 0;
  uint32_t opened = 0;
  while (inodes.AcquireNextOpen(&next) != nullptr) ++opened;
  EXPECT_EQ(opened, InodeTab::LruSz + 1);
  EXPECT_EQ(open->primaryFid().cinum(), 0);
}

// Counts resets in an integer that belongs to the test, because the state itself may be gone by
// the time the count is read.
class CountedResets : public InodeTableState {
 public:
  explicit CountedResets(int* resets) : resets_(resets) {}
  int FlushPutBuffers(VesClient*) override { return 0; }
  bool HasBufferedPuts() const override { return false; }
  void ResetTable() override { ++*resets_; }

 private:
  int* resets_;
};

TEST_F(Caches, AnInvalidatedTableKeepsItsStateUntilItsLastHolderLetsGo) {
  int resets = 0;
  Inode* old = Open(1);
  old->tableState().GetOrCreate<CountedResets>(&resets);
  // Without force an open inode is spared. With force it becomes invalid at once, but its table
  // state waits for the holder to let go.
  inodes.Invalidate(Fid(1), /*force=*/false);
  EXPECT_TRUE(old->Valid());
  inodes.Invalidate(Fid(1), /*force=*/true);
  EXPECT_FALSE(old->Valid());
  EXPECT_EQ(resets, 0);

  // The invalid inode no longer stands for file 1, so the next open gets another one although the
  // old one is still held.
  const Inode* successor = Open(1);
  EXPECT_NE(successor, old);
  inodes.Release(old);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(Open(1), successor);

  ASSERT_EQ(Open(2), old) << "a retired inode is the first to be reused";
  EXPECT_TRUE(old->Valid());
  EXPECT_EQ(old->tableState().get(), nullptr);
}

TEST_F(Caches, ChunksAreCountedByTheBoundariesThatARangeCrosses) {
  constexpr uint64_t kChunk = 1 << 20;
  struct Case {
    uint64_t start, len;
    bool usePrimaryFid;
    uint64_t chunks;
  };
  const Inode* inode = Open(1, Record(3 * kChunk, kChunk));
  // With the primary fid the first 64 KiB count as a piece of their own, so three whole chunks
  // make 4. Two bytes around a chunk boundary make 2. A length of UINT64_MAX is cut at the end of
  // the file and must not wrap around; an empty range, or one that starts at the end, has none.
  for (const Case& c :
       {Case{0, 3 * kChunk, false, 3}, Case{0, 3 * kChunk, true, 4}, Case{0, 65536, true, 1},
        Case{65536, 1, true, 1}, Case{kChunk - 1, 2, false, 2}, Case{kChunk, UINT64_MAX, false, 2},
        Case{5, 0, true, 0}, Case{3 * kChunk, 1, true, 0}}) {
    EXPECT_EQ(inode->NumChunks(c.start, c.len, c.usePrimaryFid), c.chunks)
        << c.start << "+" << c.len;
  }
  // When the chunks are 64 KiB themselves, the first piece is just the first chunk and adds
  // nothing. A chunk size of 0 counts as one chunk.
  EXPECT_EQ(Open(2, Record(3 * 65536, 65536))->NumChunks(0, 3 * 65536, true), 3);
  EXPECT_EQ(Open(3, Record(kChunk, 0))->NumChunks(0, kChunk, true), 1);
}

TEST_F(Caches, AnOpenInodeStaysItsFilesWhateverOtherThreadsDo) {
  std::vector<std::jthread> threads;
  for (uint32_t seed = 0; seed < 4; ++seed) {
    threads.emplace_back([this, seed] {
      for (uint32_t i = 0; i < 2000; ++i) {
        // The threads open files 0 to 4 while they update 0 to 6 and invalidate 0 to 2, so inodes
        // are retired and reused under one another's hands.
        const uint32_t number = (i + seed) % 5;
        const std::string path = "/" + std::to_string(number);
        Inode* inode = Open(number);
        paths.CreateFidCacheEntry(path, kUser, Fid(number));
        inodes.CreateOrUpdate(Fid(i % 7), Sized(i));
        inodes.Invalidate(Fid(i % 3), /*force=*/i % 2 == 0);
        if (i % 11 == 0) paths.PurgeFidCacheEntries({path});
        EXPECT_EQ(inode->fattr().fid.cinum(), number);
        inodes.Release(inode);
      }
    });
  }
  // Joins the threads; after that no inode may still be open, since each open was released.
  threads.clear();
  size_t next = 0;
  EXPECT_EQ(inodes.AcquireNextOpen(&next), nullptr);
}

}  // namespace
}  // namespace vesk::fs
