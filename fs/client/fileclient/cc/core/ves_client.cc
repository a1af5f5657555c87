// VesClient: attaching to a cluster and letting go of it.

#include "fs/client/fileclient/cc/core/ves_client.h"

#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include "baseutils/src/cc/security_helper.h"
#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/base/errors.h"
#include "fs/common/security/security.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/peer.h"

namespace vesk::fs {
namespace {

const char* NameOr(const char* name, const char* substitute) {
  return name != nullptr ? name : substitute;
}

uint64_t FirstVize(const ClientOptions& options) {
  return options.vizeIps.empty() ? 0 : options.vizeIps.front();
}

// A close that runs out of memory leaves the file as it was, and memory may come back, so it is
// tried again, a few times, after a pause. Nothing may leave a destructor, a trace that runs out of
// memory neither.
void CloseAtEnd(VesClient* client, Inode* inode) noexcept {
  constexpr int kAttempts = 3;
  constexpr auto kPause = std::chrono::milliseconds(10);
  for (int attempt = 1;; ++attempt) {
    try {
      static_cast<void>(client->Close(inode));
      return;
    } catch (const std::bad_alloc&) {
      if (attempt == kAttempts) break;
    }
    std::this_thread::sleep_for(kPause);
  }
  try {
    TRACE_ERROR(Client, "File %s left open, out of memory for its last close", inode->name());
  } catch (const std::bad_alloc&) {
  }
}

// Without a ticket the identity stays as it is: empty credentials would read as root's.
void TakeOnTicketIdentity(const char* clusterName) {
  TRACE_DEBUG(Client, "Getting ticket and key");
  TicketAndKey ticket;
  int err =
      Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ServerKey, clusterName, &ticket);
  if (err == 0 && !ticket.usercreds().has_uid()) err = EINVAL;
  if (err != 0) {
    TRACE_ERROR(Client, "Failed to get ticket Info %s(%lld)", STRERROR(err), err);
    return;
  }
  AdoptTicketIdentity(ticket.usercreds());
}

}  // namespace

std::unique_ptr<VesClient> VesClient::GetClient(const ClientOptions& options) {
  std::unique_ptr<VesClient> client(new VesClient(options));
  if (const int err = client->Init(options)) {
    TRACE_ERROR(Client, "Failed to initialize client for cluster %s, error %s(%lld)",
                NameOr(options.clusterName, "(no-name)"), STRERROR(err), err);
    return nullptr;
  }
  return client;
}

VesClient::VesClient(const ClientOptions& options)
    : authority_(options.authority),
      direct_(options.IsDirect()),
      dontCache_(options.dontCache && !direct_),
      cidCache_(options.clusterName),
      fidCache_(&itab_, options.dontCache) {
  if (options.clusterName != nullptr) {
    clusterName_ = options.clusterName;
    clusterPath_ = std::string(kClusterPathPrefix) + options.clusterName;
    securityEnabled_ = Security::GetSecurityInstance()->IsSecurityEnabled(options.clusterName);
  }
  ChooseIdentity();
}

void VesClient::ChooseIdentity() {
  // A failure has been traced, and leaves the identity that start-up has read.
  static_cast<void>(InitCreds());
  if (securityEnabled_) {
    impersonation_.LeaveToTheCluster();
    TakeOnTicketIdentity(clusterName());
  } else if (clusterName_) {
    TRACE_DEBUG(Client, "Security not enabled");
    impersonation_.CheckImpersonation(getuid());
  }
  // The shared segment is the system user's, which is no longer who the requests are from.
  if (getuid() != ProcessIdentity().uid) configuredLocalIO = false;
}

int VesClient::Init(const ClientOptions& options) {
  const char* name = NameOr(clusterName(), "(no-name)");
  TRACE_DEBUG(Client, "Init: cluster %s pid %lld, VIZE %lld.%lld.%lld.%lld:%lld, numVIZEs %lld",
              name, getpid(), VESK_PEER_ARGS(FirstVize(options)), options.vizeIps.size());
  if (const int err = FindRootContainer(options)) {
    TRACE_DEBUG(Client,
                "Init: Failed to initialize cidCache for cluster %s, VIZE "
                "%lld.%lld.%lld.%lld:%lld, error %lld",
                name, VESK_PEER_ARGS(FirstVize(options)), err);
    return err;
  }
  if (const int err = direct_ ? 0 : PopulateServerTicketAndKey(options.vizeIps)) return err;
  TRACE_DEBUG(Client, "Init: cluster %s, VIZE %lld.%lld.%lld.%lld:%lld",
              NameOr(clusterName(), "(noname)"), VESK_PEER_ARGS(FirstVize(options)));
  return 0;
}

int VesClient::FindRootContainer(const ClientOptions& options) {
  uint32_t cid = 0;
  int err = 0;
  if (direct_) {
    // There is nobody to ask once the one location has expired.
    SetExpireCidCacheInSecs(0);
    err = cidCache_.Init(options.rootCid, options.fsIpAddr, options.fsPort, options.fsHostname,
                         &cid, this, dontCache_);
  } else {
    rootVolumeName_ = VeskClusterDefaults().clusterrootname();
    err = cidCache_.Init(rootVolumeName_.c_str(), options.vizeIps, &cid, this, dontCache_);
  }
  rootCid_ = cid;
  rootCidLastRefreshed_ = CacheTimeNow();
  return err;
}

int VesClient::PopulateServerTicketAndKey(std::span<const uint64_t> vizeIps) {
  TRACE_INFO(Client, "Populating Server Ticket And Key");
  std::vector<RpcBinding*> bindings;
  for (const uint64_t vize : vizeIps) {
    const uint32_t ip = PeerIp(vize);
    bindings.push_back(RpcBinding::GetBindingTo({&ip, 1}, PeerPort(vize), ListenPort,
                                                /*isAnon=*/false, clusterName(), ServerKey));
  }
  if (const int err = SecurityHelper::PopulateVeskServerKeyAwait(bindings, clusterName())) {
    TRACE_ERROR(Client, "Error %d returned during population of server ticket and key.", err);
    return err;
  }
  TRACE_INFO(Client, "Populated the server key and ticket successfully");
  return 0;
}

VesClient::~VesClient() {
  TRACE_DEBUG(Client, "VesClient object destructor");
  if (ClientTableState* tables = tableState_.get()) tables->Shutdown();
  // Writer threads must be done with this client. A failure is traced; nobody is left to be told.
  // One at a time, since a list of them could run out of memory here, where nothing may throw.
  size_t next = 0;
  while (Inode* inode = itab_.AcquireNextOpen(&next)) CloseAtEnd(this, inode);
  TRACE_DEBUG(Client, "VesClient object destroyed");
}

void VesClient::AddVizeCredentials(CredentialsMsg* creds) { AddCredentials(creds); }

}  // namespace vesk::fs
