// The requests that servers received in full, in order, whatever the script then did with them.
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "standin/call.h"

namespace vesk::standin {

class RequestLog {
 public:
  enum class Detail { kNothing, kMessages, kMessagesAndData };

  // kMessages unless set: Call::data is then empty, and Call::data_length tells how much came.
  void Keep(Detail detail) { detail_ = detail; }

  std::vector<Call> Calls(const Procedures& procedures = {}) const;
  template <typename Request>
  std::vector<Request> Requests(const Procedures& procedures) const {
    std::vector<Request> requests;
    for (const Call& call : Calls(procedures)) requests.push_back(call.As<Request>());
    return requests;
  }
  int Count(const Procedures& procedures = {}) const;
  [[nodiscard]] bool WaitForCount(const Procedures& procedures, int count) const;

  // The most calls that were received and not yet answered at one time.
  int PeakInFlight() const;

  void Clear();

  // For servers.
  void Begin(Call& call);  // leaves it as it was
  void End();

 private:
  int CountLocked(const Procedures& procedures) const;

  std::atomic<Detail> detail_ = Detail::kMessages;
  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::vector<Call> calls_;
  int in_flight_ = 0;
  int peak_in_flight_ = 0;
};

}  // namespace vesk::standin
