// The shared-memory segments of local clients.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vesk::standin {

// A segment attached to this process.
class Segment {
 public:
  // Has no bytes when the segment cannot be attached.
  explicit Segment(int id);
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment();

  // Null unless the whole extent lies inside.
  char* At(uint64_t offset, uint64_t length) const;

 private:
  char* base_ = nullptr;
  uint64_t size_ = 0;
};

// Keeps a segment attached for as long as the connection that named it lasts, so that it vanishes
// with its client. Thread-safe.
class SharedSegments {
 public:
  std::shared_ptr<Segment> Attach(int connection, int id);
  void Forget(int connection);

 private:
  std::mutex mutex_;
  std::map<std::pair<int, int>, std::shared_ptr<Segment>> attached_;
};

}  // namespace vesk::standin
