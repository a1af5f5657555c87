#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk::standin {

// Runs each task on a thread of its own, and waits for all of them when it is destroyed. Tasks may
// start further ones. Thread-safe.
class ThreadGroup {
 public:
  ~ThreadGroup() { Join(); }

  void Join() {
    for (;;) {
      std::list<Worker> joining;
      std::lock_guard lock(mutex_);  // released before the join
      if (workers_.empty()) return;
      joining.swap(workers_);
    }
  }

  template <typename Task>
  void Start(Task task) {
    std::lock_guard lock(mutex_);
    workers_.remove_if([](const Worker& worker) { return worker.done.load(); });
    Worker& worker = workers_.emplace_back();
    worker.thread = std::jthread([&done = worker.done, task = std::move(task)]() mutable {
      task();
      done = true;
    });
  }

 private:
  struct Worker {
    std::atomic<bool> done = false;
    std::jthread thread;
  };

  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace vesk::standin
