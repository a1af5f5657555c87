// Runs a step on the library's writer thread, such as arming an allocation that is to fail there.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "fs/client/fileclient/cc/core/write_queue.h"

namespace vesk::test {

// For FailingAllocation's other thread. With more than one writer thread, any of them runs it.
inline void OnWriterThread(const std::function<void()>& step) {
  // A buffer of its own, which the queue sends like any other.
  class StepBuffer final : public fs::WriteBuffer {
   public:
    explicit StepBuffer(const std::function<void()>& step) : step_(step) {}
    std::future<void> Ran() { return ran_.get_future(); }

   private:
    std::optional<int> TryFlushWrite(JNIEnv** /*env*/) override {
      step_();
      return 0;
    }
    void FailWrite(JNIEnv** /*env*/, int /*err*/) override { ADD_FAILURE(); }
    // The waiter may be gone as soon as it is told.
    void Free() override {
      std::promise<void> ran = std::move(ran_);
      delete this;
      ran.set_value();
    }

    const std::function<void()>& step_;
    std::promise<void> ran_;
  };
  auto* buffer = new StepBuffer(step);
  std::future<void> ran = buffer->Ran();
  static_cast<void>(fs::g_WriteQueue.Enq(buffer));
  ran.get();
}

}  // namespace vesk::test
