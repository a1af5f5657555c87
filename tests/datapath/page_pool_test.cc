/*
 * Tests the client's two sources of pages: the shared pool, a System V segment that other
 * processes can attach, and the pool of heap pages. A shared page is handed out and then either
 * freed for reuse or held out for good, and the tests follow it through the pool's counts. Most
 * build a Shmem of their own and so start from zero, but the count of heap pages belongs to the
 * whole process, so a test that checks it relies on earlier ones having returned theirs.
 */
#include "fs/client/fileclient/cc/core/page_pool.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "fs/common/base/unique_fd.h"
#include "fs/common/trace/trace.h"
#include "tests/support/captured_output.h"
#include "tests/support/temp_dir.h"

namespace vesk::fs {
namespace {

// Such a count is no error: Init returns 0 and the pool stays empty. With pages of 8192 bytes,
// 262144 of them come to 2^31, one more than a signed 32-bit size can hold.
TEST(SharedPool, IsEmptyForACountThatNoSegmentCanHave) {
  // The last would come to 4 MiB in 32 bits.
  for (const int pages : {0, -1, 262144, 524800}) {
    Shmem pool;
    EXPECT_EQ(pool.Init(pages), 0);
    EXPECT_EQ(pool.TotalPages(), 0) << pages;
    EXPECT_EQ(pool.AllocPage(), nullptr) << pages;
  }
}

TEST(SharedPool, HandsOutPagesFromTheTopWhateverIsWrittenIntoThem) {
  constexpr int kPages = 4;
  Shmem pool;
  ASSERT_EQ(pool.Init(kPages), 0);
  void* asTheServerSeesIt = shmat(pool.GetShmid(), nullptr, 0);
  // Overwrites the whole segment through a second mapping. The pool must keep its list of free
  // pages elsewhere, or the allocations below would go astray.
  std::memset(asTheServerSeesIt, 0xff, kPages * kPageSize);

  for (int index = kPages - 1; index >= 0; --index) {
    const uint8_t* page = pool.AllocPage();
    ASSERT_TRUE(pool.Contains(page));
    EXPECT_EQ(pool.GetPageIndex(page), index);
    // An address inside a page keeps its distance from the page's start: for index 3 the offset is
    // 3 * 8192 + 5 = 24581.
    EXPECT_EQ(pool.GetShmOff(page + 5), index * kPageSize + 5);
    EXPECT_EQ(*page, 0xff);
  }
  EXPECT_EQ(pool.AllocPage(), nullptr);
  EXPECT_FALSE(pool.Contains(&pool));
}

TEST(SharedPool, ServesARequestWholeOrNotAtAll) {
  Shmem pool;
  ASSERT_EQ(pool.Init(3), 0);
  std::array<iovec, 4> pages = {};
  // The refused request must not keep the three pages that there were, or the next one would fail.
  EXPECT_FALSE(pool.AllocIov(pages.data(), 4));
  ASSERT_TRUE(pool.AllocIov(pages.data(), 3));
  EXPECT_EQ(pool.GetPageIndex(pages[0].iov_base), 2);

  // FreeIov stops at the first empty entry: page 0 goes back, while the page behind the gap keeps
  // its address and stays in use with the one whose address was cleared.
  pages[1].iov_base = nullptr;
  pool.FreeIov(pages.data(), 3);
  EXPECT_EQ(pages[0].iov_base, nullptr);
  EXPECT_NE(pages[2].iov_base, nullptr);
  EXPECT_EQ(pool.PagesInUse(), 2);
}

TEST(SharedPool, NeverAgainHandsOutAPageThatItHeldOut) {
  Shmem pool;
  ASSERT_EQ(pool.Init(3), 0);
  std::array<iovec, 2> pages = {};
  ASSERT_TRUE(pool.AllocIov(pages.data(), 2));
  pool.HoldOut(pages.data(), 2);
  EXPECT_EQ(pages[1].iov_base, nullptr);
  EXPECT_EQ(pool.PagesHeldOut(), 2);
  // Held-out pages no longer count as in use, so the two counts do not overlap.
  EXPECT_EQ(pool.PagesInUse(), 0);

  EXPECT_FALSE(pool.AllocIov(pages.data(), 2));
  // Pages 2 and 1 went first and are held out, which leaves index 0 as the last page to give.
  EXPECT_EQ(pool.GetPageIndex(pool.AllocPage()), 0);
  EXPECT_EQ(pool.AllocPage(), nullptr);
}

// A host sees only the log, which by default records errors alone, and prints them at once.
TEST(SharedPool, LogsItsFirstLossAndTheFirstShortageAfterItAsErrorsAndLaterOnesAsWarnings) {
  using testing::AllOf;
  using testing::ElementsAre;
  using testing::HasSubstr;
  ASSERT_EQ(GT.Initialize(kDefaultTraceBufferSize, GTraceMode::DEFAULT, true, nullptr, 0, 1), 0);
  const test::CapturedStderr log;
  const auto linesOfThePool = [&log] {
    std::vector<std::string> lines = log.Lines();
    std::erase_if(
        lines, [](const std::string& line) { return line.find("held out") == std::string::npos; });
    return lines;
  };
  Shmem pool;
  ASSERT_EQ(pool.Init(4), 0);
  std::array<iovec, 4> pages = {};
  ASSERT_TRUE(pool.AllocIov(pages.data(), 4));
  iovec more = {};
  // A shortage without a loss before it; the two lines expected below leave no room for one from
  // here.
  EXPECT_FALSE(pool.AllocIov(&more, 1));
  // Each round is one loss and two shortages.
  const auto lossAndShortage = [&](int page) {
    pool.HoldOut(&pages[page], 1);
    EXPECT_FALSE(pool.AllocIov(&more, 1));
    EXPECT_FALSE(pool.AllocIov(&more, 1));
  };

  lossAndShortage(0);
  lossAndShortage(1);
  EXPECT_THAT(
      linesOfThePool(),
      ElementsAre(AllOf(HasSubstr(" ERROR "), HasSubstr("1 shared pages held out"),
                        HasSubstr("1 of 4 now")),
                  AllOf(HasSubstr(" ERROR "), HasSubstr("cannot give 1 pages, with 1 of"))));
  // As a host's setting of the level does.
  ModuleInfo[Module::Client].SetLevel(TraceLevel::Warn);
  // With warnings recorded, the third round adds just two lines, so the second shortage after the
  // same loss stays silent.
  GT.SetMode(GTraceMode::CONTINUOUS);
  lossAndShortage(2);
  const std::vector<std::string> lines = linesOfThePool();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], AllOf(HasSubstr(" WARN "), HasSubstr("3 of 4 now")));
  EXPECT_THAT(lines[3], AllOf(HasSubstr(" WARN "), HasSubstr("with 3 of its 4 held out")));
  pool.FreeIov(&pages[3], 1);
}

// Heap pages lie outside the shared segment, where no server can still fill them, so Abandon need
// not hold them out.
TEST(Pages, AbandonedHeapPagesGoBackToTheirPool) {
  Pages pages;
  pages.TakeRegular(2);
  pages.Abandon();
  EXPECT_EQ(pages.size(), 0);
  EXPECT_EQ(RegularPagesInUse(), 0);
  EXPECT_EQ(shmem.PagesHeldOut(), 0);
}

TEST(SharedPool, IsOpenToTheDaemonGroupThatTheInstallationNames) {
  const test::TempInstallDir home;
  EXPECT_EQ(GetVeskGid(), 0u);
  // Each of these must leave the group at 0: another key, an empty name, an unknown group, and a
  // key with a space before it.
  for (const char* conf : {"vesk.daemon.user=daemon\n", "vesk.daemon.group=\n",
                           "vesk.daemon.group=no such group\n", " vesk.daemon.group=daemon\n"}) {
    home.Write("conf/daemon.conf", conf);
    EXPECT_EQ(GetVeskGid(), 0u) << conf;
  }

  // Other lines are passed over, and the first line with the key wins over the later one.
  home.Write("conf/daemon.conf", "\na=b\nvesk.daemon.group=daemon\nvesk.daemon.group=root\n");
  Shmem pool;
  ASSERT_EQ(pool.Init(2), 0);
  shmid_ds segment;
  ASSERT_EQ(shmctl(pool.GetShmid(), IPC_STAT, &segment), 0);
  EXPECT_EQ(segment.shm_perm.gid, getgrnam("daemon")->gr_gid);
  EXPECT_EQ(segment.shm_perm.mode & ACCESSPERMS, 0660u);
  EXPECT_EQ(segment.shm_segsz, 2u * kPageSize);
}

TEST(SharedPool, IsGoneWhenItsProcessHasEnded) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const UniqueFd in(ends[0]);
  const UniqueFd out(ends[1]);
  const pid_t child = fork();
  if (child == 0) {
    const int id = shmem.Init(2) == 0 ? shmem.GetShmid() : -1;
    // _exit runs no destructors, so the segment has to go without the child's help.
    _exit(write(out.get(), &id, sizeof(id)) > 0 ? 0 : 1);
  }
  int id = -1;
  ASSERT_EQ(read(in.get(), &id, sizeof(id)), ssize_t{sizeof(id)});
  // The child must have ended before the segment is looked up, since until then it may still be
  // attached.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  ASSERT_GE(id, 0);
  shmid_ds segment;
  EXPECT_EQ(shmctl(id, IPC_STAT, &segment), -1);
}

TEST(RegularPool, RecyclesWholePagesHoweverTheyWereCut) {
  Pages pages;
  // 20032 bytes are 2 * 8192 + 3648, so the third page is cut short.
  pages.TakeRegularBytes(20032);
  ASSERT_EQ(pages.size(), 3);
  EXPECT_EQ(pages.iov()[2].iov_len, 3648u);
  uint8_t* const last = pages[2];
  pages.KeepFirst(2);

  std::array<iovec, 2> again = {};
  AllocRegIov(again.data(), 1);
  EXPECT_EQ(again[0].iov_base, last);
  // The page that was cut to 3648 bytes comes back at its full length.
  EXPECT_EQ(again[0].iov_len, size_t{kPageSize});
  FreeRegIov(again.data(), 2);
  // The second entry was never filled, and the first is empty after the call before, so this must
  // change nothing. The two pages in use are those that `pages` kept.
  FreeRegIov(again.data(), 2);
  EXPECT_EQ(RegularPagesInUse(), 2);
}

}  // namespace
}  // namespace vesk::fs
