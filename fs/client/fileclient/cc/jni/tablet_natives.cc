// The maintenance of single tablets, which are named by their file ids. These natives act for
// whichever user the thread last acted for.

#include "fs/client/fileclient/cc/jni/admin_call.h"
#include "fs/client/fileclient/cc/jni/fid_text.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

struct FidComplaints {
  const char* missing = "could not get fid";
  const char* empty = "invalid fid";
};

// Runs `operation` on the tablet `fidname`. True when all went well.
template <typename Operation>
bool OnTablet(AdminCall& call, jstring fidname, Operation operation,
              const FidComplaints& complaints = {}) {
  const UtfChars text(call.env(), fidname);
  if (!call.Require(text, complaints.missing) || !call.Require(!text.empty(), complaints.empty) ||
      !call.Require(call.client(), "no client")) {
    return false;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI %s -- fid = %s", call.operation(), text.c_str());
  FidMsg tablet;
  const bool succeeded =
      call.Succeeded(createFidFromStr(text.c_str(), &tablet)) && call.Succeeded(operation(tablet));
  TRACE_DEBUG(JniCommon, "-- Exit JNI %s-- %s, err %lld", call.operation(), text.c_str(),
              call.error());
  return succeeded;
}

}  // namespace

VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_splittableregion(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jboolean ignoreRegionTooSmallError,
    jobject errorValue) try {
  AdminCall call(env, "splittableregion", clntPtr, errorValue);
  OnTablet(call, fidname, [&](const FidMsg& tablet) {
    return SplitTableRegion(call.client(), tablet, ignoreRegionTooSmallError);
  });
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_mergetableregion(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring fidname,
                                                                  jobject errorValue) try {
  AdminCall call(env, "mergetableregion", clntPtr, errorValue);
  OnTablet(call, fidname,
           [&](const FidMsg& tablet) { return MergeTableRegion(call.client(), tablet); });
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_packtableregion(JNIEnv* env, jobject,
                                                                 jlong clntPtr, jstring fidname,
                                                                 jint comtype,
                                                                 jobject errorValue) try {
  AdminCall call(env, "packtableregion", clntPtr, errorValue);
  OnTablet(call, fidname,
           [&](const FidMsg& tablet) { return PackTableRegion(call.client(), tablet, comtype); });
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_VeskClient_tabletstat(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring fidname,
                                                                  jobject errorValue) try {
  AdminCall call(env, "tabletstat", clntPtr, errorValue);
  TabletStatResponse response;
  const bool succeeded =
      OnTablet(call, fidname,
               [&](const FidMsg& tablet) { return TabletStat(call.client(), tablet, &response); },
               {.missing = "could not extract fid", .empty = "invalid fid, FID name length of 0"});
  return succeeded ? call.Answer(response) : nullptr;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
