// What the script tells a server to do with one call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin/script.h"

namespace vesk::standin {

// Closed at first; once opened it stays open. Thread-safe.
class Gate {
 public:
  void Open();
  // False when `give_up` was set first.
  [[nodiscard]] bool Wait(const std::atomic<bool>& give_up);

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct Breakpoint {
  Break how;
  ptrdiff_t position;
  std::shared_ptr<Gate> gate;  // ends a stall
};

// The members are in the order in which they take effect.
struct Treatment {
  // Such a call must not be served on its connection's thread.
  bool MayBlock() const {
    return delay.count() > 0 || !holds.empty() || !preludes.empty() || !reply_holds.empty();
  }

  std::optional<Breakpoint> request_break;
  bool answer_early = false;
  std::vector<std::shared_ptr<Gate>> holds;
  std::chrono::microseconds delay{0};
  std::vector<std::function<void(const Call&)>> preludes;
  Handler substitute;
  std::vector<Handler> reply_edits;
  std::vector<std::shared_ptr<Gate>> reply_holds;
  std::vector<std::function<void(Frame&)>> frame_edits;
  std::vector<std::function<void(std::string&)>> byte_edits;
  int copies = 1;
  bool byte_by_byte = false;
  std::optional<Breakpoint> reply_break;
};

}  // namespace vesk::standin
