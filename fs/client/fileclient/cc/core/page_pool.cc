#include "fs/client/fileclient/cc/core/page_pool.h"

#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/install_dir.h"
#include "fs/common/base/unique_fd.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kOwnerOnly = 0600;
constexpr int kOwnerAndGroup = 0660;
constexpr std::align_val_t kCacheLine{64};

// Pages are stacks of addresses, so that the page handed out is the one likeliest to be cached.
using PageStack = std::vector<uint8_t*>;

uint8_t* Pop(PageStack& stack) {
  uint8_t* page = stack.back();
  stack.pop_back();
  return page;
}

void PushAndClear(PageStack& stack, iovec& page) {
  stack.push_back(static_cast<uint8_t*>(std::exchange(page.iov_base, nullptr)));
}

class RegularPool {
 public:
  // Never destroyed, and made without allocating, since a give-back may be the first to ask.
  static RegularPool& Instance() {
    alignas(RegularPool) static unsigned char room[sizeof(RegularPool)];
    static auto& pool = *new (room) RegularPool;
    return pool;
  }

  // The pages that are not idle are made outside the lock. A take that fails to make one gives
  // back the others, and counts none in use.
  void Take(std::span<iovec> pages) {
    size_t held = TakeIdle(pages);
    try {
      for (; held < pages.size(); ++held) {
        pages[held] = {::operator new(kPageSize, kCacheLine), kPageSize};
      }
    } catch (...) {
      PutBack(pages.first(held), pages.size() - held);
      throw;
    }
    std::lock_guard lock(availMtx_);
    inUse_ += static_cast<int>(pages.size());
  }

  // The stack has room for every page made, so that this allocates nothing, in a destructor too.
  void Give(std::span<iovec> pages) noexcept {
    std::lock_guard lock(availMtx_);
    for (iovec& page : pages) {
      if (page.iov_base == nullptr) continue;
      PushAndClear(availM_, page);
      --inUse_;
    }
  }

  int InUse() {
    std::lock_guard lock(availMtx_);
    return inUse_;
  }

 private:
  // Takes what it can of the idle pages, and makes room on the stack for the rest, which it counts
  // as made from now on. Takes nothing when there is no memory for that room.
  size_t TakeIdle(std::span<iovec> pages) {
    std::lock_guard lock(availMtx_);
    const size_t taken = std::min(pages.size(), availM_.size());
    const size_t made = made_ + pages.size() - taken;
    if (made > availM_.capacity()) availM_.reserve(std::max(made, 2 * availM_.capacity()));
    made_ = made;
    for (iovec& page : pages.first(taken)) page = {Pop(availM_), kPageSize};
    return taken;
  }

  // The pages `held` of a take that failed, which `unmade` pages short of what it counted as made.
  void PutBack(std::span<iovec> held, size_t unmade) noexcept {
    std::lock_guard lock(availMtx_);
    for (iovec& page : held) PushAndClear(availM_, page);
    made_ -= unmade;
  }

  std::mutex availMtx_;
  // Guarded by availMtx_, as are the next two. Its capacity is at least made_.
  PageStack availM_;
  size_t made_ = 0;  // With those that takes are making.
  int inUse_ = 0;
};

// A segment that is marked for removal cannot outlive the process, and Linux still lets the file
// server attach it by its id.
int MarkForRemoval(int shmid) {
  if (shmctl(shmid, IPC_RMID, nullptr) == 0) return 0;
  const int err = errno;
  std::fprintf(stderr, "Failed shm-rmid for shmid %d, error %d\n", shmid, err);
  return err;
}

int OpenToDaemonGroup(int shmid) {
  shmid_ds segment = {};
  if (shmctl(shmid, IPC_STAT, &segment) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed shm-stat for shmid %d, %s error %d\n", shmid, STRERROR(err), err);
    return err;
  }
  segment.shm_perm.gid = GetVeskGid();
  segment.shm_perm.mode = kOwnerAndGroup;
  if (shmctl(shmid, IPC_SET, &segment) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed shm-set for shmid %d, %s error %d\n", shmid, STRERROR(err), err);
    return err;
  }
  return 0;
}

// Leaves no segment behind when it fails.
int AttachSegment(int shmid, uint8_t** base) {
  void* address = shmat(shmid, nullptr, 0);
  if (reinterpret_cast<intptr_t>(address) == -1) {
    const int err = errno;
    std::fprintf(stderr, "Failed to attach to shared memory id %d, error %d\n", shmid, err);
    shmctl(shmid, IPC_RMID, nullptr);
    return err;
  }
  int err = MarkForRemoval(shmid);
  if (err == 0) err = OpenToDaemonGroup(shmid);
  if (err != 0) {
    shmctl(shmid, IPC_RMID, nullptr);
    shmdt(address);
    return err;
  }
  *base = static_cast<uint8_t*>(address);
  return 0;
}

}  // namespace

Shmem& shmem = *new Shmem;

gid_t GetVeskGid() {
  constexpr int kMaxLine = 512;
  constexpr char kSeparators[] = "=\n";

  const UniqueFile file(std::fopen(InstallPath("conf/daemon.conf").c_str(), "re"));
  char line[kMaxLine];
  while (file && std::fgets(line, sizeof(line), file.get()) != nullptr) {
    char* rest = nullptr;
    const char* key = strtok_r(line, kSeparators, &rest);
    if (key == nullptr || std::strcmp(key, "vesk.daemon.group") != 0) continue;
    const char* group = strtok_r(nullptr, kSeparators, &rest);
    int gid = 0;
    return group != nullptr && GetGid(group, &gid) == 0 ? gid : 0;
  }
  return 0;
}

int Shmem::Init(int numPages) {
  const int64_t size = int64_t{numPages} * kPageSize;
  if (base_ != nullptr || size <= 0 || size > std::numeric_limits<int32_t>::max()) return 0;

  const int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | kOwnerOnly);
  if (shmid < 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed to create shared memory, %s(%d)\n", STRERROR(err), err);
    return err;
  }
  std::lock_guard lock(mtx_);
  if (const int err = AttachSegment(shmid, &base_)) return err;
  shmid_ = shmid;
  numPages_ = numPages;
  avail_.reserve(numPages);
  for (int64_t offset = 0; offset < size; offset += kPageSize) avail_.push_back(base_ + offset);
  return 0;
}

bool Shmem::AllocIov(iovec* iov, int n) {
  int heldOut = 0;
  bool first = false;
  {
    std::lock_guard lock(mtx_);
    if (std::ssize(avail_) >= n) {
      for (iovec& page : std::span(iov, n)) page = {Pop(avail_), kPageSize};
      return true;
    }
    // A pool that stays short is reported once for each further loss, not for each request.
    if (heldOut_ == heldOutWhenShort_) return false;
    first = heldOutWhenShort_ == 0;
    heldOut = heldOutWhenShort_ = heldOut_;
  }
  TRACE_ERROR_OR(first, Warn, Client,
                 "The shared pool cannot give %lld pages, with %lld of its %lld held out for good; "
                 "requests take heap pages while it is short",
                 n, heldOut, numPages_);
  return false;
}

void Shmem::FreeIov(iovec* iov, int n) {
  std::lock_guard lock(mtx_);
  for (int i = 0; i < n && iov[i].iov_base != nullptr; ++i) PushAndClear(avail_, iov[i]);
}

void Shmem::HoldOut(iovec* iov, int n) {
  int count = 0;
  while (count < n && iov[count].iov_base != nullptr) iov[count++].iov_base = nullptr;
  if (count == 0) return;
  int total = 0;
  {
    std::lock_guard lock(mtx_);
    total = heldOut_ += count;
  }
  // Pages held out are lost for good, so the first loss is an error; later ones only add to it.
  TRACE_ERROR_OR(
      total == count, Warn, Client,
      "%lld shared pages held out of the pool for good, since a local server may still use "
      "them; %lld of %lld now",
      count, total, numPages_);
}

uint8_t* Shmem::AllocPage() {
  iovec page;
  return AllocIov(&page, 1) ? static_cast<uint8_t*>(page.iov_base) : nullptr;
}

void Shmem::FreePage(uint8_t* page) {
  iovec iov = {page, kPageSize};
  FreeIov(&iov, 1);
}

int Shmem::PagesInUse() const {
  std::lock_guard lock(mtx_);
  return numPages_ - static_cast<int>(avail_.size()) - heldOut_;
}

int Shmem::PagesHeldOut() const {
  std::lock_guard lock(mtx_);
  return heldOut_;
}

bool Shmem::Contains(const void* address) const {
  const uintptr_t offset =
      reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base_);
  return offset < static_cast<uintptr_t>(numPages_) * kPageSize;
}

int32_t Shmem::GetPageIndex(const void* address) const {
  return static_cast<int32_t>(GetShmOff(address) / kPageSize);
}

uint32_t Shmem::GetShmOff(const void* address) const {
  return static_cast<uint32_t>(static_cast<const uint8_t*>(address) - base_);
}

void AllocRegIov(iovec* iov, int n) {
  RegularPool::Instance().Take(std::span(iov, n));
  TRACE_DEBUG(Client, "Allocated iov");
}

void FreeRegIov(iovec* iov, int n) noexcept {
  RegularPool::Instance().Give(std::span(iov, n));
  TRACE_DEBUG(Client, "Freed iov");
}

uint8_t* AllocOnePage() {
  iovec page;
  RegularPool::Instance().Take({&page, 1});
  TRACE_DEBUG(Client, "Allocated page");
  return static_cast<uint8_t*>(page.iov_base);
}

void FreeOnePage(uint8_t* page) noexcept {
  iovec iov = {page, kPageSize};
  RegularPool::Instance().Give({&iov, 1});
  TRACE_DEBUG(Client, "Freed page");
}

int RegularPagesInUse() { return RegularPool::Instance().InUse(); }

bool Pages::TakeShared(int count) {
  Release();
  iov_.resize(count);
  shared_ = shmem.AllocIov(iov_.data(), count);
  if (!shared_) iov_.clear();
  return shared_;
}

void Pages::TakeRegular(int count) {
  Release();
  iov_.resize(count);
  shared_ = false;
  AllocRegIov(iov_.data(), count);
}

void Pages::TakeRegularBytes(size_t bytes) {
  TakeRegular(PagesFor(bytes));
  if (const size_t rest = bytes % kPageSize; rest != 0) iov_.back().iov_len = rest;
}

void Pages::KeepFirst(int count) {
  const int surplus = size() - count;
  if (surplus <= 0) return;
  if (shared_) {
    shmem.FreeIov(&iov_[count], surplus);
  } else {
    FreeRegIov(&iov_[count], surplus);
  }
  iov_.resize(count);
}

void Pages::Abandon() {
  if (shared_) shmem.HoldOut(iov_.data(), size());
  Release();
}

}  // namespace vesk::fs
