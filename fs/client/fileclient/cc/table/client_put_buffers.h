#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "fs/client/fileclient/cc/core/table_hooks.h"
#include "fs/common/base/intrusive_list.h"

namespace vesk::fs {

class DbClntPutBuffer;

// The put buffers of all tables of one client, and the thread that sends those which nobody else
// does. It is made with the client's first table; a client in direct mode gets no such thread.
//
// Thread-safe. Its mutex comes after the tables' flush-wait locks.
class ClientPutBuffers final : public ClientTableState {
 public:
  static ClientPutBuffers& Of(VesClient* client);

  // Only for Of().
  explicit ClientPutBuffers(VesClient* client);

  // A buffer becomes current, is queued, and is clean.
  void AddToGlobalList(DbClntPutBuffer* pbuf);
  void RemoveFromGlobalList(DbClntPutBuffer* pbuf);
  void NoteClean();

 private:
  void Shutdown() override;

  void PeriodicFlusher();
  void FlushOldestIfDue();
  std::shared_ptr<DbClntPutBuffer> Oldest();

  std::mutex availMtx_;                     // Guards the next three.
  IntrusiveList<DbClntPutBuffer> current_;  // The oldest first.
  size_t numUnclean_ = 0;
  bool stopping_ = false;
  std::condition_variable changed_;  // Matters only once `stopping_` is set.
  std::thread periodicFlusher_;
};

}  // namespace vesk::fs
