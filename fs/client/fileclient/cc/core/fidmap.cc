/*
 * Finds the filelet that holds a given offset of a file, asking a server only when the answer is
 * not yet known. A request is settled by the primary fid, then by the caller's hint, then by the
 * shared map, whose entries each cover a group of neighbouring chunks. When the map lacks the
 * chunk, one thread marks the group as filling, asks without the mutex, then stores the answer and
 * wakes the others. Whatever is forgotten during such a fill marks it as overtaken, so that its
 * answer is not stored.
 */
#include "fs/client/fileclient/cc/core/fidmap.h"

#include <algorithm>
#include <span>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {
namespace {

bool IsHole(const FidKey& fid) { return fid.cid == 0; }
// A slot has three states: empty means unknown, container 0 means a known hole, and anything else
// is a filelet.
bool IsFilelet(const std::optional<FidKey>& slot) { return slot && !IsHole(*slot); }

// Fills `fids` for the chunks, from `chunkIndex` on, that the server lists. A hole that reaches
// past the end of the file is left out: it would hide what others append while the file is open
// here.
int FetchFidsForChunks(VesClient* client, Inode* inode, uint64_t chunkIndex,
                       std::span<std::optional<FidKey>> fids) {
  const FidMsg& primary = inode->primaryFid();
  // Copied before the call. If the file grows meanwhile, the smaller size only leaves out more
  // holes.
  const DataAttrs attrs = inode->dataAttrs();
  GetFidMapRequest request;
  *request.mutable_primaryfid() = primary;
  request.set_chunkindex(chunkIndex);
  request.set_nchunks(fids.size());
  GetFidMapResponse reply;
  if (const int err =
          CallFileServer(client, GetFidMapProc, primary, Access::kRead, request, reply)) {
    TRACE_ERROR(Client, "Getfidmap failed for file %s, rpc error %s(%lld)", inode->name(),
                STRERROR(err), err);
    return err;
  }

  if (reply.has_eof()) {
    TRACE_DEBUG(Client, "GetFidMap: File %s, eof: %lld", inode->name(), reply.eof());
  }
  TRACE_DEBUG(Client, "GetFidMap: File %s, numfids %lld", inode->name(), reply.fid_size());
  // The server may list fewer chunks than were asked for, or more. Slots it does not reach stay
  // unknown and are asked for again next time.
  for (int i = 0; i < reply.fid_size() && i < std::ssize(fids); ++i) {
    const FidKey fid = FidKey::Of(reply.fid(i));
    // With chunks of 256 bytes and a file of 1000, chunk 2 ends at 768 and its hole is kept; chunk
    // 3 would end at 1024, so its hole is not.
    const bool endsInFile = (chunkIndex + i + 1) * attrs.chunkSize <= attrs.fileSize;
    if (!IsHole(fid) || endsInFile) fids[i] = fid;
    TRACE_DEBUG(Client, "GetFidMap: %lld FETCHFID: %llu.%llu.%llu for chunk %lld", i,
                VESK_FID_ARGS(reply.fid(i)), chunkIndex + i);
  }
  return 0;
}

int AllocateFid(VesClient* client, Inode* inode, uint64_t chunkIndex,
                std::optional<FidKey>* newFid) {
  const FidMsg& primary = inode->primaryFid();
  AllocateFidRequest request;
  *request.mutable_primaryfid() = primary;
  request.set_chunkindex(chunkIndex);
  request.set_checkpermsforowner(true);
  TRACE_DEBUG(Client, ">AllocateFid: File %s, primaryFid %llu.%llu.%llu, cIdx %llu", inode->name(),
              VESK_FID_ARGS(primary), chunkIndex);

  AllocateFidResponse reply;
  int err = CallFileServer(client, AllocateFidProc, primary, Access::kUpdate, request, reply);
  // An update must never be answered with a hole, so a reply without a container counts as a
  // failure.
  if (err == 0 && IsHole(FidKey::Of(reply.fid()))) err = EINVAL;
  if (err != 0) {
    TRACE_ERROR(Client, "AllocateFid failed, File %s, error %s(%lld), primaryFid %lld.%lld.%lld",
                inode->name(), STRERROR(err), err, VESK_FID_ARGS(primary));
    return err;
  }

  TRACE_DEBUG(Client, "AllocateFid File %s, resp.fid() %llu.%llu.%llu", inode->name(),
              VESK_FID_ARGS(reply.fid()));
  // Stored before the fid reaches the map, so that a thread that finds the fid there comes after
  // its container's details.
  if (reply.has_cinfo()) {
    client->cidCache().AddContainerInfo(reply.fid().cid(), reply.cinfo(), /*isUpdate=*/false,
                                        /*srcClusterName=*/nullptr);
  }
  *newFid = FidKey::Of(reply.fid());
  return 0;
}

}  // namespace

int Fidmap::GetFidForOffset(VesClient* client, Inode* inode, uint64_t offset, bool isUpdate,
                            FidMsg* fid, SecondaryFid* sfid) {
  const uint64_t chunkSize = inode->chunkSize();
  if (IsInPrimary(offset, chunkSize)) {
    *fid = inode->primaryFid();
    return 0;
  }
  const uint64_t chunk = offset / chunkSize;
  // The hint serves updates too, because it never holds a hole.
  if (sfid != nullptr && sfid->chunkIdx == chunk && sfid->cid != 0) {
    *fid = MakeFid(sfid->cid, sfid->cinum, sfid->uniq);
    return 0;
  }

  FidKey found;
  if (const int err = Lookup(client, inode, chunk, isUpdate, &found)) return err;
  *fid = found.ToMsg();
  // Forgetting in the map does not reach a caller's hint, so a hole kept here would outlive
  // ForgetHoles.
  if (sfid != nullptr && !IsHole(found)) *sfid = {chunk, found.cid, found.cinum, found.uniq};
  return 0;
}

// Chunk 6 is slot 2 of group 1, and a read of it fetches chunks 4 to 7. An update allocates chunk
// 6 alone. On failure `fid` is set to a hole.
int Fidmap::Lookup(VesClient* client, Inode* inode, uint64_t chunk, bool isUpdate, FidKey* fid) {
  const Key key = {FidKey::Of(inode->primaryFid()), chunk / MaxFids};
  const size_t slot = chunk % MaxFids;

  std::unique_lock lock(mtx_);
  FidEntry* entry = &FindOrCreate(key);
  // The entry is looked up anew after each wait, since it may have been erased once its fill
  // ended.
  for (;; entry = &FindOrCreate(key)) {
    if (const auto& known = entry->fids[slot]; isUpdate ? IsFilelet(known) : known.has_value()) {
      // A group being filled can still answer for its known slots, but must stay out of the list,
      // where it could be evicted under the filling thread.
      if (!entry->filling) lru_.MoveToLast(entry);
      *fid = *known;
      return 0;
    }
    if (!entry->filling) break;
    entry->waiters.Wait(lock);
  }

  entry->filling = true;
  entry->overtaken = false;
  // Out of the list, the entry cannot be evicted, and a map does not move its elements, so the
  // pointer holds while the mutex is released.
  lru_.Remove(entry);
  FillGuard unfilled([this, entry] { EndFill(*entry, {}); }, &lock);
  lock.unlock();
  GroupFids answer;
  const int err = isUpdate ? AllocateFid(client, inode, chunk, &answer[slot])
                           : FetchFidsForChunks(client, inode, chunk - slot, answer);
  lock.lock();
  unfilled.Finish();
  // This may erase the entry, so the result below is taken from the local answer.
  EndFill(*entry, answer);
  *fid = answer[slot].value_or(FidKey{});
  return err;
}

Fidmap::FidEntry& Fidmap::FindOrCreate(const Key& key) {
  const auto [position, created] = map_.try_emplace(key);
  if (created) {
    position->second.key = key;
    // The new entry is not in the list yet and so cannot evict itself. If every other group is
    // being filled, the map grows past its limit for a while.
    if (map_.size() > FidLruSz && !lru_.listIsEmpty()) Erase(*lru_.GetFirst());
  }
  return position->second;
}

// A fill that failed has an empty answer. Those who waited for it then ask for themselves.
void Fidmap::EndFill(FidEntry& entry, const GroupFids& answer) {
  for (size_t slot = 0; slot < answer.size() && !entry.overtaken; ++slot) {
    // A replica that lags behind may still call a chunk a hole that this client has written.
    const bool keepKnown = IsFilelet(entry.fids[slot]) && !IsFilelet(answer[slot]);
    // Slots without an answer keep what they had, as when an update has allocated just one chunk.
    if (answer[slot] && !keepKnown) entry.fids[slot] = answer[slot];
  }
  entry.filling = false;
  entry.waiters.WakeAll();
  // Comes before the erasure below, which takes the entry out of the list.
  lru_.insertLast(&entry);
  if (entry.fids == GroupFids{}) Erase(entry);
}

void Fidmap::Erase(FidEntry& entry) {
  lru_.Remove(&entry);
  map_.erase(map_.find(entry.key));
}

void Fidmap::ClearEntryForOffset(Inode* inode, uint64_t offset) {
  const uint64_t chunkSize = inode->chunkSize();
  if (IsInPrimary(offset, chunkSize)) return;
  TRACE_DEBUG(Fidmap, "ClearEntryForOffset: File %s, invalidating fid for offset %llu",
              inode->name(), offset);

  const uint64_t chunk = offset / chunkSize;
  std::lock_guard lock(mtx_);
  const auto position = map_.find({FidKey::Of(inode->primaryFid()), chunk / MaxFids});
  // Only this slot is cleared. An entry left with none known stays until it is refilled, forgotten
  // or evicted.
  if (position != map_.end()) position->second.fids[chunk % MaxFids].reset();
}

void Fidmap::ForgetHoles(const FidMsg& primaryFid) { Forget(primaryFid, /*onlyHoles=*/true); }

void Fidmap::ForgetFile(const FidMsg& primaryFid) { Forget(primaryFid, /*onlyHoles=*/false); }

void Fidmap::Forget(const FidMsg& primaryFid, bool onlyHoles) {
  const FidKey file = FidKey::Of(primaryFid);
  std::lock_guard lock(mtx_);
  // Group 0 sorts first among a file's groups, so the walk starts there. `next` moves on before
  // the entry can be erased, which would invalidate an iterator to it.
  for (auto next = map_.lower_bound({file}); next != map_.end() && next->first.file == file;) {
    FidEntry& entry = (next++)->second;
    for (std::optional<FidKey>& slot : entry.fids) {
      if (!onlyHoles || !IsFilelet(slot)) slot.reset();
    }
    if (entry.filling) {
      // The filling thread still holds a pointer to this entry, so it is marked here and left for
      // EndFill to erase if empty.
      entry.overtaken = true;
    } else if (entry.fids == GroupFids{}) {
      Erase(entry);
    }
  }
}

int VesClient::GetFidMap(Inode* inode, uint64_t start, std::vector<std::string>* hostnames,
                         std::vector<uint16_t>* ports, const char** master, uint16_t* masterPort,
                         FidMsg* fid) {
  TRACE_DEBUG(Client, "GetFidMap: %s, %llu.%llu.%llu  getting fid for offset %llu", inode->name(),
              VESK_FID_ARGS(inode->primaryFid()), start);
  if (const int err =
          fidmap_.GetFidForOffset(this, inode, start, !Fidmap::IsUpdate, fid, nullptr)) {
    TRACE_ERROR(Client, "GetFidMap failed for file %s, Could not get fid for offset %llu, err %lld",
                inode->name(), start, err);
    return err;
  }
  // For a hole the call succeeds without touching the host and port outputs, so callers must check
  // the fid's container first.
  if (fid->cid() == 0) return 0;
  TRACE_DEBUG(Client, "GetFidMap: %s, %llu.%llu.%llu  looking up offset %llu", inode->name(),
              VESK_FID_ARGS(*fid), start);
  return cidCache_.GetHostsPortsForCid(fid->cid(), hostnames, ports, master, masterPort);
}

}  // namespace vesk::fs
