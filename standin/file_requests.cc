// What any file-server or table request says about its object and its caller.

#include <map>

#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "standin/cluster.h"

namespace vesk::standin {
namespace {

// With both messages left at their defaults, it stands for a call that no reader knows.
struct Subject {
  fs::FidMsg fid;
  fs::CredentialsMsg user;
};

// Parses the call as Request and picks the object by which accessors that type has, settled at
// compile time. A Request must have creds(); one with none of the object fields below leaves fid
// empty.
template <typename Request>
Subject SubjectAs(const Call& call) {
  const auto request = call.As<Request>();
  Subject subject{{}, request.creds()};
  // Later lines win: a type with both fid() and parent() yields the parent. Apart from dirfid,
  // presence is not checked, so an unset field further down replaces an earlier one with an empty
  // fid. A new field's place in this list is therefore its rank.
  if constexpr (requires { request.fid(); }) subject.fid = request.fid();
  if constexpr (requires { request.node(); }) subject.fid = request.node();
  if constexpr (requires { request.parent(); }) subject.fid = request.parent();
  if constexpr (requires { request.dstparent(); }) subject.fid = request.dstparent();
  if constexpr (requires { request.primaryfid(); }) subject.fid = request.primaryfid();
  if constexpr (requires { request.table(); }) subject.fid = request.table();
  if constexpr (requires { request.tablet(); }) subject.fid = request.tablet();
  if constexpr (requires { request.dirfid(); }) {
    // Being last, dirfid would outrank the others even when unset, so it counts only if the
    // request carries it; otherwise the earlier choice stands.
    if (request.has_dirfid()) subject.fid = request.dirfid();
  }
  return subject;
}

using Readers = std::map<int, Subject (*)(const Call&)>;

// Keyed by procedure number. Procedures that share a request type, such as FileReadProc and
// FileReadMCProc, share a reader too. The map is allocated once and never freed, so threads still
// running at exit can use it. A procedure without an entry yields an empty Subject.
const Readers& FileReaders() {
  static const auto& readers = *new Readers{
      {fs::GetattrProc, SubjectAs<fs::GetattrRequest>},
      {fs::SetattrProc, SubjectAs<fs::SetattrRequest>},
      {fs::SetattrSUProc, SubjectAs<fs::SetattrRequest>},
      {fs::GetFidMapProc, SubjectAs<fs::GetFidMapRequest>},
      {fs::ReaddirProc, SubjectAs<fs::ReaddirRequest>},
      {fs::CreateProc, SubjectAs<fs::CreateRequest>},
      {fs::MkdirProc, SubjectAs<fs::MkdirRequest>},
      {fs::MkdirSUProc, SubjectAs<fs::MkdirRequest>},
      {fs::UnlinkProc, SubjectAs<fs::UnlinkRequest>},
      {fs::RmdirProc, SubjectAs<fs::RmdirRequest>},
      {fs::RenameProc, SubjectAs<fs::RenameRequest>},
      {fs::SymlinkProc, SubjectAs<fs::SymlinkRequest>},
      {fs::ReadlinkProc, SubjectAs<fs::ReadlinkRequest>},
      {fs::AllocateFidProc, SubjectAs<fs::AllocateFidRequest>},
      {fs::GetPathForFidProc, SubjectAs<fs::GetPathForFidRequest>},
      {fs::PathWalkPlusProc, SubjectAs<fs::PathWalkPlusRequest>},
      {fs::FileReadProc, SubjectAs<fs::ReadFileRequest>},
      {fs::FileReadMCProc, SubjectAs<fs::ReadFileRequest>},
      {fs::FileWriteProc, SubjectAs<fs::WriteFileRequest>},
      {fs::FileWriteMCProc, SubjectAs<fs::WriteFileRequest>},
      {fs::CreateKvstoreProc, SubjectAs<fs::CreateKvstoreRequest>},
      {fs::KvstoreLookupProc, SubjectAs<fs::KvstoreLookupRequest>},
      {fs::KvstoreScanProc, SubjectAs<fs::KvstoreScanRequest>},
      {fs::GetRootProc, SubjectAs<fs::GetRootRequest>},
      {fs::ContainerStatProc, SubjectAs<fs::ContainerStatRequest>},
      {fs::SnapVolumeV2Proc, SubjectAs<fs::SnapVolumeV2Request>},
      {fs::VolMountProc, SubjectAs<fs::VolMountRequest>},
      {fs::VolUnmountProc, SubjectAs<fs::VolUnmountRequest>},
      {fs::VolLinkAddProc, SubjectAs<fs::VolLinkAddRequest>},
      {fs::VolLinkRemoveProc, SubjectAs<fs::VolLinkRemoveRequest>},
      {fs::DirConnectProc, SubjectAs<fs::DirConnectRequest>},
      {fs::AdviseFileProc, SubjectAs<fs::AdviseFileRequest>},
  };
  return readers;
}

// Kept apart from FileReaders because a procedure number has a meaning only within its program.
const Readers& TableReaders() {
  static const auto& readers = *new Readers{
      {fs::PutProc, SubjectAs<fs::PutRequest>},
      {fs::ScanProc, SubjectAs<fs::ScanRequest>},
      {fs::GetProc, SubjectAs<fs::GetRequest>},
      {fs::IncrementProc, SubjectAs<fs::IncrementRequest>},
      {fs::CheckAndPutProc, SubjectAs<fs::CheckAndPutRequest>},
      {fs::AppendProc, SubjectAs<fs::AppendRequest>},
      {fs::TabletStatProc, SubjectAs<fs::TabletStatRequest>},
      {fs::SchemaRefreshProc, SubjectAs<fs::SchemaRefreshRequest>},
      {fs::TableCreateProc, SubjectAs<fs::TableCreateRequest>},
      {fs::TabletLookupProc, SubjectAs<fs::TabletLookupRequest>},
      {fs::GetTableSchemaProc, SubjectAs<fs::GetTableSchemaRequest>},
      {fs::AttrModifyProc, SubjectAs<fs::AttrModifyRequest>},
      {fs::ColumnFamilyCreateProc, SubjectAs<fs::ColumnFamilyCreateRequest>},
      {fs::ColumnFamilyModifyProc, SubjectAs<fs::ColumnFamilyModifyRequest>},
      {fs::ColumnFamilyDeleteProc, SubjectAs<fs::ColumnFamilyDeleteRequest>},
      {fs::ColumnFamilyScanProc, SubjectAs<fs::ColumnFamilyScanRequest>},
      {fs::TabletSplitProc, SubjectAs<fs::TabletSplitRequest>},
      {fs::TabletCraftProc, SubjectAs<fs::TabletCraftRequest>},
      {fs::TabletCompactProc, SubjectAs<fs::TabletCompactRequest>},
      {fs::TabletMergeProc, SubjectAs<fs::TabletMergeRequest>},
  };
  return readers;
}

// Chooses the map by program, then the reader by procedure. A call to another program gets an
// empty Subject without being parsed.
Subject SubjectOf(const Call& call) {
  const bool about_tables = call.program() == fs::DBServerProgramId;
  if (!about_tables && call.program() != fs::FileServerProgramId) return {};
  const Readers& readers = about_tables ? TableReaders() : FileReaders();
  const auto reader = readers.find(call.procedure());
  return reader != readers.end() ? reader->second(call) : Subject();
}

}  // namespace

// The predicate holds its own copy of `fid`, so the argument may be gone by the time it runs. For
// a request that names a parent directory and an entry in it, the directory's fid is what matches.
// A default `fid` matches calls whose subject is unknown.
std::function<bool(const Call&)> About(const fs::FidMsg& fid) {
  return [fid](const Call& call) { return SameFid(SubjectOf(call).fid, fid); };
}

// Parses the whole request anew on each call, and gives an empty message for a call that has no
// reader.
fs::CredentialsMsg CredentialsOf(const Call& call) { return SubjectOf(call).user; }

}  // namespace vesk::standin
