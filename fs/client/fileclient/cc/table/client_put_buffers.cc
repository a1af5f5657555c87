/*
 * Follows a client's put buffers from the moment they become current until they are clean, so that
 * aging rows get sent and a shutdown can wait for them. The list holds current buffers, while the
 * count also covers queued ones. One thread flushes the oldest when it is due; Shutdown() drains
 * the rest, then joins that thread.
 */
#include "fs/client/fileclient/cc/table/client_put_buffers.h"

#include <chrono>
#include <system_error>

#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/table/put_buffer.h"
#include "fs/common/base/clock.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {

ClientPutBuffers& ClientPutBuffers::Of(VesClient* client) {
  return client->tableState().GetOrCreate<ClientPutBuffers>(client);
}

ClientPutBuffers::ClientPutBuffers(VesClient* client) {
  if (client->IsDirect()) return;
  try {
    periodicFlusher_ = std::thread([this] { PeriodicFlusher(); });
  } catch (const std::system_error& error) {
    // Rows still go out with a full buffer, a flush or a close.
    TRACE_ERROR(Client, "Failed to start the periodic flusher, error %lld", error.code().value());
  }
}

void ClientPutBuffers::AddToGlobalList(DbClntPutBuffer* pbuf) {
  std::lock_guard lock(availMtx_);
  current_.insertLast(pbuf);
  // Stays counted until NoteClean(): leaving the list only means that the buffer is queued, and
  // its rows may still be unsent.
  ++numUnclean_;
  if (stopping_) changed_.notify_all();
}

void ClientPutBuffers::RemoveFromGlobalList(DbClntPutBuffer* pbuf) {
  std::lock_guard lock(availMtx_);
  current_.Remove(pbuf);
}

void ClientPutBuffers::NoteClean() {
  std::lock_guard lock(availMtx_);
  --numUnclean_;
  if (stopping_) changed_.notify_all();
}

std::shared_ptr<DbClntPutBuffer> ClientPutBuffers::Oldest() {
  std::lock_guard lock(availMtx_);
  DbClntPutBuffer* oldest = current_.GetFirst();
  return oldest != nullptr ? oldest->shared_from_this() : nullptr;
}

void ClientPutBuffers::PeriodicFlusher() {
  std::unique_lock lock(availMtx_);
  while (!Clock::WaitFor(changed_, lock,
                         std::chrono::seconds(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL.load()),
                         [this] { return stopping_; })) {
    lock.unlock();
    FlushOldestIfDue();
    lock.lock();
  }
}

void ClientPutBuffers::FlushOldestIfDue() {
  const auto now = static_cast<int64_t>(Clock::NowSeconds());
  const std::shared_ptr<DbClntPutBuffer> oldest = Oldest();
  TRACE_DEBUG(Client, "PeriodicFlusher : start=%p, current_time = %lld, start->ctime() = %lld",
              oldest.get(), now, oldest != nullptr ? oldest->ctime() : 0);
  // The list starts with the oldest, so if that is not due, none is. With an interval of 3, a
  // buffer aged 2 is left for a later round.
  if (oldest == nullptr || now - oldest->ctime() < PUT_BUFFER_PERIODIC_FLUSH_INTERVAL) return;
  TRACE_DEBUG(Client, "PeriodicFlusher flushing PutBuffer %p", oldest.get());
  oldest->FlushPutBufferWithLocks(/*periodicFlush=*/true);
}

void ClientPutBuffers::Shutdown() {
  std::unique_lock lock(availMtx_);
  stopping_ = true;
  changed_.notify_all();
  // Completions may put further rows while this waits.
  while (numUnclean_ > 0) {
    // A flush takes the table's flush-wait lock, which comes before this mutex, and Oldest() takes
    // the mutex itself.
    lock.unlock();
    while (const auto pbuf = Oldest()) pbuf->FlushPutBufferWithLocks(/*periodicFlush=*/false);
    lock.lock();
    changed_.wait(lock, [this] { return numUnclean_ == 0 || !current_.listIsEmpty(); });
  }
  // The flusher must retake the mutex to leave its wait, so a join that held it would deadlock.
  lock.unlock();
  if (periodicFlusher_.joinable()) periodicFlusher_.join();
}

}  // namespace vesk::fs
