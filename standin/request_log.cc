#include "standin/request_log.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "standin/script.h"

namespace vesk::standin {

std::vector<Call> RequestLog::Calls(const Procedures& procedures) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> found;
  std::ranges::copy_if(calls_, std::back_inserter(found),
                       [&](const Call& call) { return procedures.Contains(call); });
  return found;
}

int RequestLog::Count(const Procedures& procedures) const {
  std::lock_guard lock(mutex_);
  return CountLocked(procedures);
}

int RequestLog::CountLocked(const Procedures& procedures) const {
  return static_cast<int>(
      std::ranges::count_if(calls_, [&](const Call& call) { return procedures.Contains(call); }));
}

bool RequestLog::WaitForCount(const Procedures& procedures, int count) const {
  std::unique_lock lock(mutex_);
  return grown_.wait_for(lock, kPatience, [&] { return CountLocked(procedures) >= count; });
}

int RequestLog::PeakInFlight() const {
  std::lock_guard lock(mutex_);
  return peak_in_flight_;
}

void RequestLog::Clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  peak_in_flight_ = in_flight_;
}

void RequestLog::Begin(Call& call) {
  std::lock_guard lock(mutex_);
  peak_in_flight_ = std::max(peak_in_flight_, ++in_flight_);
  if (detail_ == Detail::kNothing) return;
  std::string data = std::exchange(call.data, {});
  calls_.push_back(call);
  if (detail_ == Detail::kMessagesAndData) calls_.back().data = data;
  call.data = std::move(data);
  grown_.notify_all();
}

void RequestLog::End() {
  std::lock_guard lock(mutex_);
  --in_flight_;
}

}  // namespace vesk::standin
