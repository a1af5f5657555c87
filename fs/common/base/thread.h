#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vesk::fs {

// Runs `body` on a thread that nobody joins. Debuggers show the first 15 characters of `name`. A
// `stackSize` of 0, or one that the platform refuses, gives the default stack. Returns 0 or a
// positive error number.
[[nodiscard]] int StartDetachedThread(const char* name, std::function<void()> body,
                                      size_t stackSize = 0);

// While it lives, a cancellation of the calling thread waits. For a wait of whose end the thread
// must know although it is cancelled, since what another thread will write to is on its stack: a
// cancellation would unwind that stack out from under it.
class CancellationDeferred {
 public:
  CancellationDeferred() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before_); }
  ~CancellationDeferred() { pthread_setcancelstate(before_, nullptr); }
  CancellationDeferred(const CancellationDeferred&) = delete;
  CancellationDeferred& operator=(const CancellationDeferred&) = delete;

 private:
  int before_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace vesk::fs
