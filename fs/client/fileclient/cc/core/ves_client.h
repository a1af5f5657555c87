#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/core/fid_cache.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/file_attr.h"
#include "fs/client/fileclient/cc/core/impersonation.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/inode_tab.h"
#include "fs/client/fileclient/cc/core/procedure_fallback.h"
#include "fs/client/fileclient/cc/core/table_hooks.h"
#include "fs/client/fileclient/cc/location/cid_cache.h"

namespace vesk::fs {

class KvList;
class KvStoreKey;
class KvstoreLookupResponse;
class KvstoreScanResponse;
enum AdviseFileType : int;

// The two ways in which a path names a cluster: "/vesk/<cluster>/..." and "veskfs://<host>/...".
inline constexpr std::string_view kClusterPathPrefix = "/vesk/";
inline constexpr std::string_view kClusterUriPrefix = "veskfs://";

// Whether `err` may only mean that a cached path or id is out of date, so that it is worth
// forgetting that and trying once more.
constexpr bool IsStaleError(int err) { return err == ENOENT || err == ESTALE; }

// What a client attaches to: a cluster through its VIZEs or, in direct mode, one file server.
struct ClientOptions {
  bool IsDirect() const { return rootCid != 0 || fsIpAddr != 0; }

  const char* clusterName = nullptr;  // A client without one is not secure and never impersonates.
  // Addresses in the high 32 bits, ports in the low 16.
  std::span<const uint64_t> vizeIps = {};
  // Direct mode: the root container and its server. Stops locations expiring in the whole process.
  uint32_t rootCid = 0;
  uint32_t fsIpAddr = 0;
  uint16_t fsPort = 0;
  const char* fsHostname = nullptr;
  void* authority = nullptr;  // The host's own; only handed back.
  bool dontCache = false;     // Resolve paths and volume names afresh every time.
};

// What the attempts of one create share, over every pass of it, so that a later one knows the file
// that an earlier one made: the stamp for the file's times, and whether an attempt may have left
// work behind unseen (MayHaveLeftWork).
struct CreateStamp {
  CreateStamp();  // Takes a new stamp.

  FileTimeMsg time;
  bool mayHaveMadeIt = false;
};

struct LookupOptions {
  bool resolveLast = false;          // Follow a symbolic link that is the last name.
  const FidMsg* startFid = nullptr;  // Null: from the cluster's root, with the path cache.
  VesClntFileAttr* fattr = nullptr;  // Replaced by the attributes, if the walk learnt them.
  std::string* trailpath = nullptr;
  const char* username = nullptr;
};

struct ListOptions {
  bool showVols = false;  // List a volume link as a link rather than as the volume's root.
  bool showHidden = false;
  bool dontCacheFids = false;
};

// One attachment to a cluster, with its own caches. The caller of GetClient() owns it; any number
// of threads may use it, and each operation blocks its caller until the servers have answered.
//
// Unless said otherwise an int result is 0, a positive error number, or -2 when no server of a
// container is known. Requests are made for the calling thread (identity.h) or, where given, for
// `username`; an unknown name gives -1. A path that leads through a symbolic link into another
// cluster gives 136, with the path to use there in `trailpath` if that is given.
class VesClient final : public CidCacheOwner {
 public:
  // After common_init(). Null, after a trace, when the cluster cannot be attached.
  static std::unique_ptr<VesClient> GetClient(const ClientOptions& options);
  // Destroys a client that a host holds by its address. Null is ignored.
  static void PutClient(VesClient* client) { delete client; }
  // First sends whatever files and tables left open still buffer.
  ~VesClient() override;

  // Null for a client without a name.
  const char* clusterName() const { return clusterName_ ? clusterName_->c_str() : nullptr; }
  // "/vesk/<cluster>", and the same with a final "/". Empty for a client without a name.
  const std::string& clusterPath() const { return clusterPath_; }
  std::string clusterPathSlash() const { return clusterName_ ? clusterPath_ + '/' : ""; }
  void* getAuthority() const { return authority_; }
  bool IsDirect() const { return direct_; }
  bool IsSecurityEnabled() const { return securityEnabled_; }
  // The data of wire-secured files and tables is to be encrypted.
  bool IsDataSecurityOn() const { return securityEnabled_; }

  bool ImpersonationIsEnabled() const { return impersonation_.enabled(); }
  bool ImpersonationCheckRequired() const { return impersonation_.checkRequired(); }
  [[nodiscard]] bool UserValidForOperation(uid_t userID, const char* userName) {
    return impersonation_.UserValidForOperation(userID, userName);
  }

  CidCache& cidCache() { return cidCache_; }
  InodeTab& itab() { return itab_; }
  Fidmap& fidmap() { return fidmap_; }
  FidCache& fidCache() { return fidCache_; }
  ProcedureFallback& procedures() { return procedures_; }
  StateSlot<ClientTableState>& tableState() { return tableState_; }

  // ---- Paths (path_walk.cc)

  // Resolves `path`, of which one final "/" is ignored. ENAMETOOLONG when it, or what a link makes
  // of it, has more than 4095 bytes; ELOOP at the 32nd symbolic or volume link.
  [[nodiscard]] int LookupFid(std::string_view path, FidMsg* returnFid,
                              const LookupOptions& options = {});
  [[nodiscard]] int GetRootFid(FidMsg* fid);
  // The root directory of a volume. `fattr` and `pfid`, the directory of the link, may be null.
  [[nodiscard]] int GetVolumeRootFidAndAttr(const char* volName, VolLinkAttributeType vtype,
                                            FidMsg* f, VesClntFileAttr* fattr, const FidMsg* pfid);
  // Replaces `f` by the root directory of its container.
  [[nodiscard]] int GetRootInfo(FidMsg* f);
  // For a path found to be stale: forgets it, and invalidates its inode even if that is open.
  void DeletePathFromCache(std::string_view path);
  // For a path whose use failed for a reason that says nothing about the file, such as a moment
  // without a known server: forgets it, and its inode unless that is open.
  void ForgetPath(std::string_view path);

  // ---- Attributes (attributes.cc)

  // From the inode table when possible, whoever asks.
  [[nodiscard]] int GetAttr(const FidMsg& fid, VesClntFileAttr* fattr,
                            const char* username = nullptr);
  // Sends the fields that `fattr.mask` selects; EINVAL for a mode, uid or gid of -1. A truncation
  // takes effect after all that was written before.
  [[nodiscard]] int SetAttr(const FidMsg& fid, const VesClntFileAttr& fattr);

  // ---- Opening and closing (open_close.cc). `inode` is set on success.

  // Follows a final symbolic link. With `failIfNotRegular`, a directory or a store gives EINVAL.
  [[nodiscard]] int Open(std::string_view file, bool failIfNotRegular, InodeRef* inode,
                         std::string* trailpath = nullptr);
  // Opens the regular file `file` of the directory `pfid`, whose servers `ipPorts` may name.
  [[nodiscard]] int OpenFid(const FidMsg& pfid, const char* file, std::span<const uint64_t> ipPorts,
                            InodeRef* inode);
  // Asks no server. Until one has been asked, the inode's attributes are not `valid`.
  InodeRef OpenFidWithParams(const FidMsg& fid, std::span<const uint64_t> ipPorts,
                             uint64_t chunkSize, uint64_t fileSize);
  // The last step of every open, for a caller that has the attributes. `asked` is itab().Now() from
  // before it fetched them.
  InodeRef OpenInode(const FidMsg& fid, const VesClntFileAttr& fattr,
                     InodeTab::Moment asked = InodeTab::kLatest,
                     InodeTab::IfCached ifCached = InodeTab::IfCached::kUpdate);
  // Sends what is buffered and ends the reference, also when a send fails. Returns the error of the
  // file's first failed write as a positive number, else the result of flushing a table's puts. A
  // close that runs out of memory throws std::bad_alloc instead and keeps the reference, and the
  // file's data stays buffered for the next try.
  [[nodiscard]] int Close(Inode* inode);

  // ---- Creating (create.cc). `nameSizeInBytes`, if given, receives the size of the parent's
  // container when the server reports it.

  // Makes a regular file with the `mode` of `fattr`, and its `chunkSize` if the mask says so.
  // `inode` is set on success and also, to whatever has the name, on EEXIST if the server described
  // that. `path`, if given, is the file's whole path, for the path cache. `stamp`, if given, is
  // that of a caller that makes one file in several passes; otherwise the call takes its own.
  [[nodiscard]] int Create(const FidMsg& parent, const char* file, const VesClntFileAttr& fattr,
                           const char* path, InodeRef* inode, uint64_t* nameSizeInBytes = nullptr,
                           CreateStamp* stamp = nullptr);
  // Makes a directory with the `mode` of `fattr`, and its `canCompress` and `chunkSize` if the mask
  // says so. `childFid` is set when a directory is there in the end: with 0 for a new one or one
  // behind a link, with EEXIST for an old one. Otherwise it is emptied.
  [[nodiscard]] int Mkdir(const FidMsg& parentFid, const char* name, const VesClntFileAttr& fattr,
                          std::optional<FidMsg>* childFid, std::string* trailpath = nullptr,
                          uint64_t* nameSizeInBytes = nullptr);
  // Finds `parentName`, making what is missing of it if `createIntermediate`, and makes `childName`
  // in it unless that is null. A directory that exists is no error. `returnFid` is the last
  // directory, and `trailpath` names it too: it ends with the child's name where that is needed.
  // EINVAL when the whole path has more than 4095 bytes.
  [[nodiscard]] int TraverseAndCreateDirs(std::string_view parentName, const char* childName,
                                          const VesClntFileAttr& fattr, bool createIntermediate,
                                          FidMsg* returnFid, std::string* trailpath = nullptr,
                                          uint64_t* nameSizeInBytes = nullptr);

  // ---- Removing and renaming (remove.cc). The caller purges the paths from fidCache().

  [[nodiscard]] int Unlink(const FidMsg& parentFid, const char* name);
  [[nodiscard]] int Rmdir(const FidMsg& parent, const char* name);
  // Removes the tree `name`, or with a null name all that `parentFid` holds. Stops at the first
  // error. Enters volume links but never symbolic links: ENOTDIR if `name` is one.
  [[nodiscard]] int Rmdirs(const FidMsg& parentFid, const char* name);
  [[nodiscard]] int Rename(const FidMsg& srcParentFid, const FidMsg& dstParentFid, const char* src,
                           const char* dst);

  // ---- Symbolic links and listings (directory.cc)

  [[nodiscard]] int createSymlink(const FidMsg& parentFid, const char* target, const char* fname);
  // `target` is the whole text; empty when the server gives none.
  [[nodiscard]] int Readlink(const FidMsg& fid, std::string* target);
  // Appends a record for each entry but "." and ".."; those appended before an error stay.
  // `dirname` is the directory's path, for the path cache; with a null one nothing is cached.
  [[nodiscard]] int ReaddirPlus(const FidMsg& dirFid, const char* dirname,
                                std::vector<VesClntFileAttr>* fattrs,
                                const ListOptions& options = {});

  // ---- Volumes (volumes.cc)

  [[nodiscard]] int MountVolume(const FidMsg& parentFid, const char* dirEntryName,
                                const char* mountPath, const char* volName, const char* username,
                                int mode);
  [[nodiscard]] int UnmountVolume(const FidMsg& parentFid, const char* dirEntryName,
                                  const char* volName, const char* username);
  [[nodiscard]] int createVolLink(const char* vName, const FidMsg& parentFid, const char* vLink,
                                  bool writeable, bool hidden);
  [[nodiscard]] int deleteVolLink(const FidMsg& parentFid, const char* vLink);
  // The bytes that the container of `f` takes; 0 on failure.
  [[nodiscard]] int GetNameContainerSize(const FidMsg& f, uint64_t* size);
  // The path at which a directory is reached from the cluster's root.
  std::optional<std::string> GetMountPath(const FidMsg& parentFid, const char* username);
  [[nodiscard]] int createSnapshot(const char* vName, int volId, int rootCid, const char* sName,
                                   bool mirrorSnapshot, const CredentialsMsg& userCreds);
  [[nodiscard]] int createSnapshot(const char* vName, int volId, int rootCid, const char* sName,
                                   bool mirrorSnapshot, const char* username);
  [[nodiscard]] int getContainerInfo(std::span<const uint32_t> cids,
                                     vize::ContainerLookupResponse* resp);
  // Records servers of `cid`, the master first, packed like ClientOptions::vizeIps.
  void AddIpsToCache(uint32_t cid, std::span<const uint64_t> ipPorts);

  // ---- Key-value stores (kv_store.cc). A null key leaves that end of the range open.

  // With the `mode` and `keytype` of `fattr`; EINVAL for an undefined key type.
  [[nodiscard]] int CreateKvStore(const FidMsg& parent, const char* file,
                                  const VesClntFileAttr& fattr);
  [[nodiscard]] int LookupKV(const FidMsg& fid, const KvStoreKey& key,
                             KvstoreLookupResponse* lookupResp);
  // One batch. A reply whose status is ENOSPC is a good batch, and keeps that status.
  [[nodiscard]] int ScanKVBatch(const FidMsg& fid, const KvStoreKey& stKey, const KvStoreKey* enKey,
                                KvstoreScanResponse* scanResp);
  // Replaces `kvlist` by up to `maxKeys` entries (0: all). -1 when no server is known.
  [[nodiscard]] int ScanKV(const FidMsg& kvfid, const char* name, const KvStoreKey* startKey,
                           const KvStoreKey* endKey, int maxKeys, KvList* kvlist);

  // ---- File data (read_path.cc, write_path.cc, fidmap.cc). The iovecs are one stream of bytes,
  // of any shape; nothing outside them is touched, and too few bytes give -EINVAL.

  // Reads what the servers have: flush the range first to see this client's own writes. Returns the
  // bytes read, which are fewer than asked only at the end of the file, or a negative error (-1: no
  // server); after an error the buffers hold nothing of use. `localBytesReadp` receives how many
  // came through shared memory. `sfid` may be null.
  [[nodiscard]] int ReadRPC(Inode* inode, uint64_t startOff, uint32_t reqLength, int iovlen,
                            const iovec* iov, bool* eofp, SecondaryFid* sfid,
                            uint64_t* localBytesReadp);
  // The same for a file that is not open: `file` in the directory `dirFid`, or with a null `file`
  // the file `dirFid` itself. `retInode`, if given, receives the file when a reply described it.
  [[nodiscard]] int ReadRPC(const FidMsg& dirFid, const char* file, uint64_t startOff,
                            uint32_t reqLength, int iovlen, const iovec* iov, bool* eofp,
                            SecondaryFid* sfid, uint64_t* localBytesReadp, InodeRef* retInode);
  // Copies the data into the file's buffers, which are sent in the background: only a flush or a
  // close tells whether it arrived. Returns `length` (0 if that is not positive) or a negative
  // error, which may be that of an earlier write.
  [[nodiscard]] int WriteBuffered(Inode* inode, uint64_t startOff, int length, int numIov,
                                  const iovec* iov);
  // Tells the servers of a range (`length` 0: to the end) how it will be used. Always 0.
  int AdviseFile(Inode* inode, AdviseFileType type, uint64_t startOff, uint64_t length);
  // The fid that holds offset `start` and, unless that is a hole (container 0), its servers as
  // CidCache::GetHostsPortsForCid() gives them.
  [[nodiscard]] int GetFidMap(Inode* inode, uint64_t start, std::vector<std::string>* hostnames,
                              std::vector<uint16_t>* ports, const char** master,
                              uint16_t* masterPort, FidMsg* fid);

 private:
  explicit VesClient(const ClientOptions& options);
  void ChooseIdentity();
  int Init(const ClientOptions& options);
  int FindRootContainer(const ClientOptions& options);
  int PopulateServerTicketAndKey(std::span<const uint64_t> vizeIps);
  void AddVizeCredentials(CredentialsMsg* creds) override;

  // Set before GetClient() returns, and constant from then on.
  std::optional<std::string> clusterName_;
  std::string clusterPath_;
  void* const authority_;
  const bool direct_;
  const bool dontCache_;
  std::string rootVolumeName_;  // Empty in direct mode.
  bool securityEnabled_ = false;

  std::atomic<uint32_t> rootCid_ = 0;
  std::atomic<uint32_t> rootCidLastRefreshed_ = 0;
  ImpersonationRules impersonation_;
  ProcedureFallback procedures_;

  // Each of these may use the ones before it while it is destroyed.
  CidCache cidCache_;
  StateSlot<ClientTableState> tableState_;
  InodeTab itab_;
  Fidmap fidmap_;
  FidCache fidCache_;
};

}  // namespace vesk::fs
