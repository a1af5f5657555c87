// Creating, opening and changing tables, which are named by their paths. Attributes and answers
// cross as serialized messages.

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/path_ops.h"
#include "fs/client/fileclient/cc/jni/admin_call.h"
#include "fs/client/fileclient/cc/jni/thread_user.h"
#include "fs/client/fileclient/cc/location/cid_cache.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

constexpr char kNoPath[] = "could not get path name ";
constexpr char kNoFamilyName[] = "could not get column name ";

bool ActAs(AdminCall& call, jobject userInfo) {
  return call.Require(call.client(), "no client") &&
         call.Succeeded(SetThreadUser(call.env(), call.client(), userInfo));
}

// Empty once a failure has been reported.
InodeRef OpenAs(AdminCall& call, const UtfChars& path, jobject userInfo) {
  InodeRef inode;
  if (!ActAs(call, userInfo)) return inode;
  std::string trailpath;
  const int err = OpenTable(call.client(), path.view(), &inode, &trailpath);
  call.Succeeded(err, trailpath);
  return inode;
}

// Runs `operation` on the table at `path`. True when all went well. The result of the close is left
// out of that: it tells of the puts of other handles, which learn of it themselves.
template <typename Operation>
bool OnTable(AdminCall& call, const UtfChars& path, jobject userInfo, Operation operation) {
  const InodeRef inode = OpenAs(call, path, userInfo);
  return inode && call.Succeeded(operation(Table::Of(call.client(), inode.get())));
}

using FamilyChange = int(VesClient*, const FidMsg&, const char*, const ColumnFamilyAttr&);

void ChangeFamily(AdminCall& call, FamilyChange* change, jstring jtpath, jstring jcfname,
                  jbyteArray jschfamily, jobject userInfo) {
  const UtfChars path(call.env(), jtpath);
  const UtfChars cfname(call.env(), jcfname);
  ColumnFamilyAttr family;
  if (!call.Require(path, kNoPath) || !call.Require(cfname, kNoFamilyName) ||
      !call.Require(jschfamily, "could not get SchemaFamily") ||
      !call.Require(ReadMessage(call.env(), jschfamily, &family),
                    "schemaFamily could not be parsed.")) {
    return;
  }
  OnTable(call, path, userInfo,
          [&](Table& table) { return change(call.client(), table.fid(), cfname.c_str(), family); });
}

// ---- The steps of createtable

// False when one of them is null.
bool ReadSplitKeys(JNIEnv* env, jobjectArray jsplitKeys, std::vector<std::string>* keys) {
  for (jsize i = 0, count = LengthOf(env, jsplitKeys); i < count; ++i) {
    auto key = ReadBytes(env, ObjectElement<jbyteArray>(env, jsplitKeys, i).get());
    if (!key) return false;
    keys->push_back(std::move(*key));
  }
  return true;
}

// Finds the directory of a new table, and its name there.
bool FindPlace(AdminCall& call, const char* path, FidMsg* parentFid, const char** name) {
  VesClntFileAttr parentAttr;
  std::string trailpath;
  if (const int err = GetParentFid(call.client(), path, parentFid, &parentAttr, &trailpath)) {
    TRACE_ERROR(JniCommon, "CreateTable failed to get Parent fid for path %s", path);
    return call.Succeeded(err, trailpath);
  }
  if (!parentAttr.isDirectory()) {
    TRACE_ERROR(JniCommon, "CreateTable failed invalid parent path not a directory %s", path);
    return call.Succeeded(EINVAL);
  }
  const std::optional<SplitPath> split = SplitPath::Of(path);
  if (!split || *split->name == '\0') {
    TRACE_ERROR(JniCommon, "CreateTable failed, Cannot set name for the table %s", path);
    return call.Succeeded(EINVAL);
  }
  *name = split->name;
  return true;
}

struct CreateArguments {
  jstring juser;
  jbyteArray jattr;
  jbyteArray jaces;
  jint mode;
  jobjectArray jsplitKeys;
  jobject userInfo;
};

bool CreateTable(AdminCall& call, const char* path, const CreateArguments& args, FidMsg* newFid) {
  JNIEnv* env = call.env();
  std::vector<std::string> keys;
  FidMsg parentFid;
  const char* name = nullptr;
  if (!call.Require(ReadSplitKeys(env, args.jsplitKeys, &keys), "could not get split key") ||
      !ActAs(call, args.userInfo) || !FindPlace(call, path, &parentFid, &name)) {
    return false;
  }
  const UtfChars user(env, args.juser);
  TableAttr attr;
  TableAces aces;
  if (!call.Require(!user.failed(), "could not get user name") ||
      !call.Require(ReadMessage(env, args.jattr, &attr), "TableAttr could not be parsed.") ||
      !call.Require(ReadMessage(env, args.jaces, &aces), "TableAces could not be parsed.")) {
    return false;
  }

  const NewTable table{name, parentFid, user.c_str(), args.mode, attr, aces};
  if (!args.jsplitKeys) return call.Succeeded(CreateTableRPC(call.client(), table, newFid));
  const std::vector<StringRef> splitKeys(keys.begin(), keys.end());
  return call.Succeeded(CreatePreSplitTableRPC(call.client(), table, splitKeys, newFid));
}

// "host:port" of the container's master, or null. The table exists either way, so this is no error.
LocalRef<jstring> ServerInfo(AdminCall& call, uint32_t cid) {
  const char* master = nullptr;
  uint16_t port = 0;
  if (call.client()->cidCache().GetHostsPortsForCid(cid, nullptr, nullptr, &master, &port) != 0 ||
      !master || *master == '\0') {
    TRACE_ERROR(JniCommon, "CreateTable, Could not get server info for cid %lld", cid);
    return {};
  }
  LocalRef text = NewJavaString(call.env(), std::string(master) + ":" + std::to_string(port));
  ClearException(call.env());
  return text;
}

}  // namespace

VESK_NATIVE jstring Java_com_vesk_fs_jni_VeskClient_createtable(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jstring juser, jbyteArray jattr,
    jbyteArray jaces, jint mode, jobjectArray jsplitKeys, jboolean needServerInfo,
    jobject errorValue, jobject userInfo) try {
  AdminCall call(env, "CreateTable", clntPtr, errorValue);
  const UtfChars path(env, jpath);
  if (!call.Require(path, kNoPath)) return nullptr;

  TRACE_DEBUG(JniCommon, " -- Enter JNI CreateTable -- %s", path.c_str());
  FidMsg newFid;
  const bool created =
      CreateTable(call, path.c_str(), {juser, jattr, jaces, mode, jsplitKeys, userInfo}, &newFid);
  LocalRef<jstring> server;
  if (created && needServerInfo) server = ServerInfo(call, newFid.cid());
  TRACE_DEBUG(JniCommon, "-- Exit JNI CreateTable -- %s, err %lld", path.c_str(), call.error());
  return server.release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jlong Java_com_vesk_fs_jni_VeskClient_opentable(JNIEnv* env, jobject, jlong clntPtr,
                                                            jstring jpath, jobject errorValue,
                                                            jobject userInfo) try {
  AdminCall call(env, "OpenTable", clntPtr, errorValue);
  const UtfChars path(env, jpath);
  if (!call.Require(path, kNoPath)) return 0;

  TRACE_DEBUG(JniCommon, " -- Enter JNI OpenTable -- %s", path.c_str());
  InodeRef inode = OpenAs(call, path, userInfo);
  TRACE_DEBUG(JniCommon, "-- Exit JNI OpenTable -- %s, inode %p, err %lld", path.c_str(),
              inode.get(), call.error());
  return HandToJava(std::move(inode));
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_VeskClient_gettableattr(JNIEnv* env, jobject,
                                                                    jlong clntPtr, jstring jtpath,
                                                                    jobject errorValue,
                                                                    jobject userInfo) try {
  AdminCall call(env, "ListTableAttr", clntPtr, errorValue);
  const UtfChars path(env, jtpath);
  if (!call.Require(path, kNoPath)) return nullptr;

  GetTableSchemaResponse response;
  const auto ask = [&](Table& table) {
    return GetTableAttr(call.client(), table.fid(), &response);
  };
  return OnTable(call, path, userInfo, ask) ? call.Answer(response) : nullptr;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_modifytableattr(JNIEnv* env, jobject,
                                                                 jlong clntPtr, jstring jtpath,
                                                                 jbyteArray jattr, jbyteArray jaces,
                                                                 jobject errorValue,
                                                                 jobject userInfo) try {
  AdminCall call(env, "ModifyTableAttr", clntPtr, errorValue);
  const UtfChars path(env, jtpath);
  TableAttr attr;
  TableAces aces;
  if (!call.Require(path, kNoPath) || !call.Require(jattr, "could not get AttrNameValue") ||
      !call.Require(ReadMessage(env, jattr, &attr), "Attr could not be parsed.") ||
      !call.Require(ReadMessage(env, jaces, &aces), "Aces could not be parsed.")) {
    return;
  }
  OnTable(call, path, userInfo, [&](Table& table) {
    uint64_t newVersion = 0;
    const int err = ModifyTableAttr(call.client(), table.fid(), attr, aces, &newVersion);
    if (err == 0) RefreshSchemaOfTablets(table, newVersion);
    return err;
  });
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_createcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
    jobject errorValue, jobject userInfo) try {
  AdminCall call(env, "CreateColumnFamily", clntPtr, errorValue);
  ChangeFamily(call, CreateColumnFamily, jtpath, jcfname, jschfamily, userInfo);
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_modifycolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
    jobject errorValue, jobject userInfo) try {
  AdminCall call(env, "ModifyColumnFamily", clntPtr, errorValue);
  ChangeFamily(call, ModifyColumnFamily, jtpath, jcfname, jschfamily, userInfo);
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_deletecolumnfamily(JNIEnv* env, jobject,
                                                                    jlong clntPtr, jstring jtpath,
                                                                    jstring jcfname,
                                                                    jobject errorValue,
                                                                    jobject userInfo) try {
  AdminCall call(env, "DeleteColumnFamily", clntPtr, errorValue);
  const UtfChars path(env, jtpath);
  const UtfChars cfname(env, jcfname);
  if (!call.Require(path, kNoPath) || !call.Require(cfname, kNoFamilyName)) return;
  OnTable(call, path, userInfo, [&](Table& table) {
    return DeleteColumnFamily(call.client(), table.fid(), cfname.c_str());
  });
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_VeskClient_listcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jboolean wantAces, jobject errorValue,
    jobject userInfo) try {
  AdminCall call(env, "ListColumnFamily", clntPtr, errorValue);
  const UtfChars path(env, jtpath);
  if (!call.Require(path, kNoPath)) return nullptr;

  std::string listing;
  const auto list = [&](Table& table) {
    if (!wantAces) {
      listing = table.schema().GetSerializedSchemaBytes();
      return 0;
    }
    ColumnFamilyScanResponse response;
    const int err = ListColumnFamily(call.client(), table.fid(), /*wantAces=*/true, &response);
    listing = response.SerializePartialAsString();
    return err;
  };
  return OnTable(call, path, userInfo, list) && !listing.empty() ? call.Answer(listing) : nullptr;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_VeskClient_gettablets(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring jtpath,
                                                                  jbyteArray jstkey,
                                                                  jobject errorValue,
                                                                  jobject userInfo) try {
  AdminCall call(env, "GetTablets", clntPtr, errorValue);
  const UtfChars path(env, jtpath);
  const std::optional<std::string> key = ReadBytes(env, jstkey);
  if (!call.Require(path, "could not get path name") ||
      !call.Require(key, "could not get start key")) {
    return nullptr;
  }
  TabletLookupResponse response;
  const auto ask = [&](Table& table) {
    return GetTabletsRPC(table, *key, kTabletsPerListing, &response);
  };
  return OnTable(call, path, userInfo, ask) ? call.Answer(response) : nullptr;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
