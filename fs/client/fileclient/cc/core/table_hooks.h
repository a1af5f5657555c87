// How the file core reaches the table client, which lies above it. The table client hangs its
// state on an inode or a client when it first needs to, so a process without tables pays nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace vesk::fs {

class VesClient;

// What the table client keeps for one open table. It lives until the inode's last release.
class InodeTableState {
 public:
  virtual ~InodeTableState() = default;

  // Sends the table's buffered puts and waits for them; called by every close. 0 or an error.
  [[nodiscard]] virtual int FlushPutBuffers(VesClient* client) = 0;

  // Whether any row has yet to be sent or completed. Called with the inode table's mutex held.
  virtual bool HasBufferedPuts() const = 0;

  // Forgets tablets and schema. Called just before destruction, with the inode table's mutex held.
  virtual void ResetTable() = 0;
};

// What the table client keeps for one client. It outlives the state of that client's tables.
class ClientTableState {
 public:
  virtual ~ClientTableState() = default;

  // The first step of destroying the client: stops the periodic flusher and sends what is buffered.
  virtual void Shutdown() = 0;
};

// Owns at most one State, made by whichever thread asks first.
template <class State>
class StateSlot {
 public:
  State* get() const { return state_.load(std::memory_order_acquire); }

  // All callers name the same Derived. `args` go to its constructor when there is no state yet.
  template <class Derived, class... Args>
  Derived& GetOrCreate(Args&&... args) {
    std::call_once(created_, [&] {
      owner_ = std::make_unique<Derived>(std::forward<Args>(args)...);
      state_.store(owner_.get(), std::memory_order_release);
    });
    return static_cast<Derived&>(*owner_);
  }

  // Only when no other thread can use the slot, and it will not be filled again.
  void Destroy() {
    state_ = nullptr;
    owner_.reset();
  }

 private:
  std::once_flag created_;
  std::unique_ptr<State> owner_;
  std::atomic<State*> state_ = nullptr;
};

}  // namespace vesk::fs
