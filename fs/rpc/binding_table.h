#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "fs/common/base/intrusive_list.h"
#include "fs/rpc/binding.h"

namespace vesk::fs {

class Connection;
class LocalAddresses;
class RpcHeader;
class Socket;

// Owns every binding, and finds the well-known ones by address, port and listen port. There is one,
// never destroyed.
//
// Any thread may change who a binding's peer is, but only in the table's own listing, under
// `wkBindingMtx`. The RPC thread copies that to the binding's channel before it next uses it. The
// lock is never held while a connection closes; `security_mtx` and the wake-up's come after it.
class BindingTable {
 public:
  // Somebody may still hold the pointer of a binding that has become unusable.
  static constexpr uint64_t kRecycleAfterSeconds = 900;
  // Every stranger that connects and leaves adds an unusable binding. Past this many, the oldest of
  // those that hold nothing are taken back at once, so that strangers cannot fill the memory within
  // the 900 seconds. A process that serves peers sees far fewer connections end in that time. Those
  // with requests that programs have not answered are kept apart, however many, so that finding
  // the others costs the same; they are taken back once answered, or after their 900 seconds.
  static constexpr size_t kMaxUnusables = 1024;

  static BindingTable& Get();

  // ---- Any thread. See RpcBinding.

  RpcBinding* GetBindingTo(std::span<const uint32_t> ips, uint16_t port, uint16_t listenPort,
                           bool isAnon, const char* clusterName, ServerKeyType keyType);
  RpcBinding* GetLocalBindingTo();

  // ---- RPC thread only.

  // Brings the channel up to date with the listing. This may close connections.
  void Refresh(RpcBinding* binding);

  // Gives an accepted socket a connection, going by the header of its first frame; null when it has
  // to be refused. What a peer says about itself never changes a binding that exists.
  Connection* FindExistingOrCreateAnon(const RpcHeader& hdr, Socket* socket);
  // Gives it a binding of its own, which nobody else can find.
  Connection* CreateAnon(Socket* socket, bool isONC);

  // Takes a binding that has lost its connections out of the table, unless somebody has asked for
  // it by address. True when it did.
  [[nodiscard]] bool SetUnusableIfAnonymous(RpcBinding* binding);
  // The last request of the binding that a program had has been answered.
  void RequestsAnswered(RpcBinding* binding);
  void RecycleUnusables();

  // Any thread. The records made so far, in use or not. Their memory is never freed.
  size_t RecordCount();

  // All that are not unusable, refreshed.
  std::vector<RpcBinding*> LiveBindings();

 private:
  struct Record;
  using Address = std::tuple<uint32_t, uint16_t, uint16_t>;  // With the port and the listen port.

  BindingTable() = default;

  // What a binding's security is to be: its ticket, and whether it is secure.
  struct Settled {
    std::shared_ptr<const TicketAndKey> ticket;
    bool secure = false;
  };
  // The map's nodes for the addresses that a binding is to gain, made before anything changes.
  using NewAddresses = std::map<Address, Record*>;

  // The caller of these holds `wkBindingMtx`. A change to a binding first makes all that may fail
  // to be made (Spare, SecurityFor, AddressesToAdd), and then changes the table with steps that
  // allocate nothing, so that one that runs out of memory leaves the table as it was.
  Record* Spare();
  // The record that Spare() gave, off the free list and made as good as new.
  Record* Take(Record* spare, uint16_t port, uint16_t listenPort, bool isAnon);
  Record* Create(std::span<const uint32_t> ips, uint16_t port, uint16_t listenPort, bool isAnon,
                 const char* clusterName, ServerKeyType keyType);
  Record* LookupWKBinding(std::span<const uint32_t> ips, uint16_t port, uint16_t listenPort) const;
  NewAddresses AddressesToAdd(std::span<const uint32_t> ips, uint16_t port, uint16_t listenPort,
                              Record* record) const;
  void AddAddresses(Record* record, std::span<const uint32_t> ips, NewAddresses& added);
  void KeepOnlyAddresses(Record* record, std::span<const uint32_t> ips);
  static void PublishFirstAddress(Record* record, const LocalAddresses& local);
  // Takes `security_mtx`. Throws std::bad_alloc when memory runs out, the ticket's load too.
  static Settled SecurityFor(const char* clusterName, ServerKeyType keyType);
  // Without `settled`, the binding keeps the ticket that it has.
  static void Settle(Record* record, std::optional<Settled> settled, const char* clusterName,
                     ServerKeyType keyType);
  static void PostRefresh(Record* record);

  // RPC thread only.
  void Recycle(Record* unusable);

  // Null when the peer's claims reach into a binding that is not its own.
  Record* BindingForPeer(uint32_t ip, std::span<const uint32_t> advertised, uint16_t port,
                         uint16_t listenPort);

  std::mutex wkBindingMtx;  // Guards the next four, and the listing of every record.
  std::map<Address, Record*> wellKnownConnections_;
  std::vector<Record*> records_;
  std::vector<Record*> availList_;
  uint64_t lastId_ = 0;

  // RPC thread only: the unusable bindings, oldest first; and, of those, the ones that hold no
  // request, in the order in which they came to hold none.
  struct Unusable {};
  struct Reusable {};
  IntrusiveList<Record, Unusable> unusables_;
  IntrusiveList<Record, Reusable> reusables_;
  size_t unusableCount_ = 0;
};

}  // namespace vesk::fs
