// VesClient: symbolic links and directory listings.

#include <unordered_set>

#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/keyed_hash.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kSymlinkMode = 0777;
// A reply is asked to hold no more than this many entries and kBytesPerBatch bytes. 1048576 /
// 16384 is 64, so entries that average more than 64 bytes meet the byte limit first.
constexpr uint32_t kEntriesPerBatch = 16384;
constexpr uint32_t kBytesPerBatch = 1 << 20;

// The state of one listing. It keeps a reference to the directory's id and a bare pointer to its
// name, so both must outlive it; ReaddirPlus makes it as a temporary that ends with the call.
class Listing {
 public:
  Listing(VesClient* client, const FidMsg& dir, const char* dirname, const ListOptions& options)
      : client_(client), dir_(dir), dirname_(dirname), options_(options) {}

  int AppendTo(std::vector<VesClntFileAttr>* fattrs);

 private:
  ReaddirRequest FirstRequest() const;
  std::optional<VesClntFileAttr> Describe(const ReaddirEnt& entry);
  bool DescribeVolume(const ReaddirEnt& entry, VesClntFileAttr* fattr);
  void Cache(const ReaddirEnt& entry);

  VesClient* const client_;
  const FidMsg& dir_;
  const char* const dirname_;
  const ListOptions options_;
  InodeTab::Moment batchAsked_ = 0;
};

// Asks for batch after batch, each from the cookie of the last entry received, until the server
// reports the end. Entries appended before an error stay in `fattrs`.
int Listing::AppendTo(std::vector<VesClntFileAttr>* fattrs) {
  ReaddirRequest request = FirstRequest();
  ReaddirResponse reply;
  std::unordered_set<uint64_t, KeyedHasher> cookiesSent;  // The server chooses them.
  // A cookie is sent only once. After cookies 0 and 7, a batch that ends with 7 again, or an empty
  // one without the end mark, leaves a cookie already in the set, which ends the loop.
  while (cookiesSent.insert(request.cookie()).second) {
    // Read before the call, so that it is no later than the moment at which the server read the
    // attributes that Cache stores with it.
    batchAsked_ = client_->itab().Now();
    if (const int err = CallFileServer(client_, ReaddirProc, dir_, Access::kRead, request, reply)) {
      return err;
    }
    TRACE_DEBUG(Client, "Readdirplus: resp Dir = %s, eod = %lld, numents = %lld",
                dirname_ != nullptr ? dirname_ : "", reply.eod(), reply.ent_size());
    for (const ReaddirEnt& entry : reply.ent()) {
      // Set before the skip below, or a batch that ends with ".." would be resumed from an earlier
      // entry.
      request.set_cookie(entry.cookie());
      if (entry.name() == "." || entry.name() == "..") continue;
      if (auto fattr = Describe(entry)) fattrs->push_back(std::move(*fattr));
    }
    if (reply.eod()) {
      TRACE_DEBUG(Client, "Readdirplus: resp status %lld", reply.status());
      return 0;
    }
  }
  // The server has led us back to where we were.
  return EIO;
}

ReaddirRequest Listing::FirstRequest() const {
  ReaddirRequest request;
  *request.mutable_parent() = dir_;
  request.set_cookie(0);
  request.set_needrespattrschild(true);
  request.set_dircount(kEntriesPerBatch);
  request.set_bytecount(kBytesPerBatch);
  if (options_.showHidden) request.set_showhidden(true);
  return request;
}

// Nothing for a link to a volume that cannot be reached.
std::optional<VesClntFileAttr> Listing::Describe(const ReaddirEnt& entry) {
  TRACE_DEBUG(Client, "Readdirplus: Entry name \"%s\" node %llu.%llu.%llu cookie 0x%llx",
              entry.name(), VESK_FID_ARGS(entry.node()), entry.cookie());
  VesClntFileAttr fattr;
  fattr.fid = entry.node();
  // A volume link takes its attributes from the volume it leads to and does not reach Cache.
  // Another entry without attributes is still listed, with its id and name alone.
  if (entry.attr().type() == FTVolLink) {
    if (!DescribeVolume(entry, &fattr)) return std::nullopt;
  } else if (entry.has_attr()) {
    GetAttrFromMsg(entry.attr(), &fattr);
    Cache(entry);
  }
  fattr.name.assign(entry.name(), 0, FileNameMaxLen - 1);
  TRACE_DEBUG(Client, "Readdirplus: name = %s", fattr.name);
  return fattr;
}

bool Listing::DescribeVolume(const ReaddirEnt& entry, VesClntFileAttr* fattr) {
  VesClntVolAttr link = VesClntVolAttr::Of(entry.node(), entry.attr());
  TRACE_DEBUG(Client, "Readdirplus: Vollink for vol %s vtype %lld in Rdplus", link.volName,
              link.volLinkAttrType);
  FidMsg root;
  if (const int err = client_->GetVolumeRootFidAndAttr(link.volName.c_str(), link.volLinkAttrType,
                                                       &root, fattr, &dir_)) {
    TRACE_ERROR(Client, "Failed to fetch attributes for volume %s, error %lld", link.volName, err);
    return false;
  }
  // Cached attributes may name another link, through which the volume's root was opened.
  if (options_.showVols) {
    fattr->volAttr = std::move(link);
    fattr->fileType = FTVolLink;
  } else {
    fattr->volAttr.reset();
  }
  return true;
}

// What was listed is usually looked up next.
void Listing::Cache(const ReaddirEnt& entry) {
  if (options_.dontCacheFids || dirname_ == nullptr || !entry.has_node()) return;
  client_->itab().CreateOrUpdate(entry.node(), entry.attr(), batchAsked_);
  // A link's attributes are kept but its path is not, since such a path can mean the link or its
  // target.
  if (entry.attr().type() == FTSymlink) return;
  const std::string path = std::string(dirname_) + '/' + entry.name();
  if (path.size() >= PathNameMaxLen) return;
  client_->fidCache().CreateFidCacheEntry(path, ActingUid(), entry.node());
}

}  // namespace

// Mode and owner travel in the request itself, so no second call has to set them. The new id is
// only traced, not returned.
int VesClient::createSymlink(const FidMsg& parentFid, const char* target, const char* fname) {
  auto request = EntryRequest<SymlinkRequest>(parentFid, fname);
  request.set_symname(target);
  request.mutable_sattr()->set_mode(kSymlinkMode);
  SetProcessOwner(request.mutable_sattr());
  SymlinkResponse reply;
  const int err = CallFileServer(this, SymlinkProc, parentFid, Access::kUpdate, request, reply);
  TRACE_DEBUG(Client, "createSymlink: Target = %s, File = %s, Err = %lld", target, fname, err);
  if (err == 0 && reply.has_child()) {
    TRACE_DEBUG(Client, "createSymlink: resp fid %llu.%llu.%llu", VESK_FID_ARGS(reply.child()));
  }
  return err;
}

// The text ends at its first zero byte, if it has one; otherwise find returns npos and substr
// keeps it whole. On error `target` is left as it was.
int VesClient::Readlink(const FidMsg& fid, std::string* target) {
  ReadlinkRequest request;
  *request.mutable_node() = fid;
  ReadlinkResponse reply;
  if (const int err = CallFileServer(this, ReadlinkProc, fid, Access::kRead, request, reply)) {
    TRACE_ERROR(Client, "Readlink failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err), err,
                VESK_FID_ARGS(fid));
    return err;
  }
  TRACE_DEBUG(Client, "Readlink: resp status %lld for fid %llu.%llu.%llu", reply.status(),
              VESK_FID_ARGS(fid));
  *target = reply.symname().substr(0, reply.symname().find('\0'));
  TRACE_DEBUG(Client, "Readlink: resp target %s", *target);
  return 0;
}

int VesClient::ReaddirPlus(const FidMsg& dirFid, const char* dirname,
                           std::vector<VesClntFileAttr>* fattrs, const ListOptions& options) {
  return Listing(this, dirFid, dirname, options).AppendTo(fattrs);
}

}  // namespace vesk::fs
