#pragma once

// The pages through which file data passes. Two process-wide pools supply them: a shared-memory
// segment that a file server on this node reads and writes in place, and the heap. Pages are
// recycled and never given back to the system.
//
// Everything here is thread-safe and works before start-up, when the shared pool is merely empty.
// The pools' mutexes are leaves.
//
// A shared page that a call named to a file server, when that call ended without an answer, is
// held out of the pool for good (Shmem::HoldOut, counted by PagesHeldOut()): the server may have
// received the call and may still fill or read the page, however much later. The pool only shrinks
// by this, and once it is short, requests take heap pages, as they do when it is busy. Both are
// logged: the first pages held out, and the first allocation that fails after that, as errors;
// each later loss, and the first failure after it, as warnings.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace vesk::fs {

inline constexpr int kPageSize = 8192;

constexpr int PagesFor(size_t bytes) {
  return static_cast<int>((bytes + kPageSize - 1) / kPageSize);
}

// The pool of pages in a System V segment.
class Shmem {
 public:
  // Creates the segment, which vanishes with the last process that has it attached. A count that
  // is not positive, or that comes to 2 GiB, leaves the pool empty. Returns 0 or, after a line on
  // standard error, a positive error number. Does nothing once there is a segment.
  //
  // Call it before other threads use the pool.
  [[nodiscard]] int Init(int numPages);

  // Gives each of the `n` iovecs a whole page, or takes nothing and returns false.
  [[nodiscard]] bool AllocIov(iovec* iov, int n);
  // Takes back the pages up to the first null base, and nulls their bases.
  void FreeIov(iovec* iov, int n);
  // The same for pages that a file server may still use: they never return to the pool.
  void HoldOut(iovec* iov, int n);

  // Null when the pool has no page left.
  [[nodiscard]] uint8_t* AllocPage();
  void FreePage(uint8_t* page);

  int GetShmid() const { return shmid_; }
  int TotalPages() const { return numPages_; }
  // Held by requests now; pages held out are not counted here.
  int PagesInUse() const;
  int PagesHeldOut() const;
  bool Contains(const void* address) const;

  // The two ways in which requests name an address of the segment to the file server.
  int32_t GetPageIndex(const void* address) const;
  uint32_t GetShmOff(const void* address) const;

 private:
  int numPages_ = 0;
  int shmid_ = -1;
  uint8_t* base_ = nullptr;

  mutable std::mutex mtx_;
  // Guarded by mtx_; the last page goes out first. The list is kept outside the segment, where
  // another process, or the late answer to an abandoned read, could overwrite it.
  std::vector<uint8_t*> avail_;
  int heldOut_ = 0;  // Guarded by mtx_.
  // What heldOut_ was when a failed allocation last reported it. Guarded by mtx_.
  int heldOutWhenShort_ = 0;
};

extern Shmem& shmem;

// The group of the cluster's daemons, which may attach the segment; 0 when none is configured.
gid_t GetVeskGid();

// The heap pool grows as it is asked. AllocRegIov() gives each of the `n` iovecs a whole page, or
// throws std::bad_alloc, having given none, when memory runs out; FreeRegIov() takes back those
// whose base is not null, and nulls it. Giving back allocates nothing, so that it never fails.
void AllocRegIov(iovec* iov, int n);
void FreeRegIov(iovec* iov, int n) noexcept;
[[nodiscard]] uint8_t* AllocOnePage();
void FreeOnePage(uint8_t* page) noexcept;
int RegularPagesInUse();

// Owns the pages of one request, all from the same pool. It keeps its iovec array when the pages
// go back, so that an owner which is recycled allocates nothing. Not thread-safe.
class Pages {
 public:
  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { Release(); }

  // These first release what is held. TakeShared() holds nothing when it returns false, and
  // TakeRegular() no page when it throws std::bad_alloc.
  [[nodiscard]] bool TakeShared(int count);
  void TakeRegular(int count);
  // Heap pages whose iovecs add up to exactly `bytes`.
  void TakeRegularBytes(size_t bytes);

  // Releases all but the first `count` pages.
  void KeepFirst(int count);
  void Release() { KeepFirst(0); }
  // Gives up the pages after a call that named them to a file server ended without an answer.
  // Shared pages are held out of their pool; heap pages, which no other process sees, go back.
  void Abandon();

  bool isShared() const { return shared_; }
  int size() const { return static_cast<int>(iov_.size()); }
  uint8_t* operator[](int index) const { return static_cast<uint8_t*>(iov_[index].iov_base); }
  std::span<iovec> iov() { return iov_; }

 private:
  std::vector<iovec> iov_;
  bool shared_ = false;
};

}  // namespace vesk::fs
