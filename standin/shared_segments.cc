#include "standin/shared_segments.h"

#include <sys/shm.h>

namespace vesk::standin {

Segment::Segment(int id) {
  shmid_ds status;
  if (shmctl(id, IPC_STAT, &status) != 0) return;
  void* base = shmat(id, nullptr, 0);
  if (reinterpret_cast<intptr_t>(base) == -1) return;
  base_ = static_cast<char*>(base);
  size_ = status.shm_segsz;
}

Segment::~Segment() {
  if (base_ != nullptr) shmdt(base_);
}

char* Segment::At(uint64_t offset, uint64_t length) const {
  return offset < size_ && length <= size_ - offset ? base_ + offset : nullptr;
}

std::shared_ptr<Segment> SharedSegments::Attach(int connection, int id) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Segment>& segment = attached_[{connection, id}];
  if (segment == nullptr) segment = std::make_shared<Segment>(id);
  return segment;
}

void SharedSegments::Forget(int connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(attached_, [&](const auto& entry) { return entry.first.first == connection; });
}

}  // namespace vesk::standin
