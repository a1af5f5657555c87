// The natives of RpcNative: the transport for calls whose messages are opaque bytes. Java threads
// do all the work with the JVM; the RPC thread is never attached to it.

#include <cerrno>
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fs/common/base/errors.h"
#include "fs/common/jni/native.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/jni/rpc_handles.h"
#include "fs/rpc/peer.h"
#include "fs/rpc/program.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {
namespace {

struct CallContextIds {
  explicit CallContextIds(MemberLookup& in)
      : binding(in.Field("binding", "J")),
        context(in.Field("context", "J")),
        peerIpPort(in.Field("peerIpPort", "J")),
        programId(in.Field("programId", "I")),
        procedureId(in.Field("procedureId", "I")),
        allowsImpersonation(in.Field("allowsImpersonation", "Z")),
        credsArray(in.Field("credsArray", "[B")) {}
  jfieldID binding, context, peerIpPort, programId, procedureId, allowsImpersonation, credsArray;
};

IdCache<CallContextIds> callContextIds;

// Tells whether a Java int fits 16 unsigned bits: -1 and 65536 fail, 0 and 65535 pass.
bool IsPort(jint port) { return std::in_range<uint16_t>(port); }

// The span only borrows the string's bytes, so the string must outlive its use and stay unchanged
// meanwhile.
std::span<const uint8_t> SpanOf(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

jint StartServer(JNIEnv* env, jint port, jstring clusterName, std::span<const int> programIds) {
  const UtfChars cluster(env, clusterName);
  if (!IsPort(port) || cluster.failed()) return -EINVAL;
  return RpcThr::Initialize(port, cluster.c_str(), /*numThreads=*/0, programIds);
}

// Returns 0 for no binding, after checking all that it can before GetBindingTo is asked for one.
jlong CreateBinding(JNIEnv* env, std::span<const uint32_t> ips, jint port, jstring clusterName,
                    jint keyType) {
  const UtfChars cluster(env, clusterName);
  // A binding is filed under our own port, which is not known until the server runs.
  if (ips.empty() || !IsPort(port) || !cluster || !RpcThr::IsInitialized()) return 0;
  return HandOutBinding(RpcBinding::GetBindingTo(ips, port, ListenPort, /*isAnon=*/false,
                                                 cluster.c_str(),
                                                 static_cast<ServerKeyType>(keyType)));
}

// `reply` stays empty when there is no memory for it.
int Call(RpcBinding* binding, uint16_t programId, uint16_t procedureId, const std::string& request,
         std::string* reply) {
  // Copies the answer into the string on the stack of the thread that called sendRequest. `keep`
  // holds just a pointer to it, so it must not run once SendRawRequest has returned.
  const auto keep = [reply](std::span<const uint8_t> bytes) {
    try {
      reply->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (const std::bad_alloc&) {
      reply->clear();  // This is the RPC thread, which an exception would end.
    }
  };
  return RpcThr::SendRawRequest(binding, programId, procedureId, SpanOf(request), keep);
}

// The text begins "You do not have a ticket to communicate with" for kErrNoTicket and "Unable to
// communicate with" for another error. snprintf cuts what does not fit into the buffer and still
// terminates it. The Java exception is then pending, so the caller should return without creating
// Java objects.
void ThrowTicketFault(JNIEnv* env, int err, uint64_t peer) {
  char message[512];
  std::snprintf(message, sizeof message,
                "%s to communicate with %d.%d.%d.%d:%d. Retry after obtaining a new ticket using "
                "vesklogin",
                err == kErrNoTicket ? "You do not have a ticket" : "Unable", VESK_PEER_ARGS(peer));
  ThrowJava(env, "com/vesk/security/VeskSecurityException", message);
}

// Fills in all of the Java object but `context`, which waitForRequest sets last, when the call
// gets its handle.
void DescribeCall(JNIEnv* env, const RpcCallContext& call, jbyteArray creds,
                  const CallContextIds& ids, jobject out) {
  // Java must pass this handle back together with the call's, since TakeCall compares the two.
  // Handing out the same binding for many calls adds it to the table once.
  env->SetLongField(out, ids.binding, HandOutBinding(call.binding));
  env->SetLongField(out, ids.peerIpPort, static_cast<jlong>(call.binding->GetPeer()));
  env->SetIntField(out, ids.programId, static_cast<jint>(call.program->programId()));
  env->SetIntField(out, ids.procedureId, call.procedureId);
  env->SetBooleanField(out, ids.allowsImpersonation, call.allowImpersonation);
  // Also when null, or a reused object would pass for the previous caller.
  env->SetObjectField(out, ids.credsArray, creds);
}

}  // namespace

// ---- Start-up.

VESK_NATIVE jint Java_com_vesk_fs_jni_RpcNative_init(JNIEnv* env, jclass, jint port,
                                                     jstring clusterName) try {
  return StartServer(env, port, clusterName, {});
} catch (const std::exception& failure) {
  // A C++ exception must not unwind into the JVM, so each native catches it at its outermost level
  // and raises it in Java instead. A new native needs the same handler.
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_RpcNative_initAndExport(JNIEnv* env, jclass, jint port,
                                                              jstring clusterName,
                                                              jintArray programIds) try {
  const auto ids = ReadInts(env, programIds);
  if (!ids) return -EINVAL;
  // The temporary vector lives until StartServer has returned, so the span made from it stays
  // valid throughout.
  return StartServer(env, port, clusterName, std::vector<int>(ids->begin(), ids->end()));
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_RpcNative_registerProgramId(JNIEnv* env, jclass,
                                                                  jint programId) try {
  RpcThr::ExportProgramId(programId);
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

// ---- Bindings.

VESK_NATIVE jlong Java_com_vesk_fs_jni_RpcNative_createBindingFor(JNIEnv* env, jclass, jint ipaddr,
                                                                  jint port, jstring clusterName,
                                                                  jint keyType) try {
  // Java has no unsigned int, so an address with its top bit set arrives negative; the cast keeps
  // its bits, and -2 becomes 4294967294.
  const uint32_t ips[] = {static_cast<uint32_t>(ipaddr)};
  return CreateBinding(env, ips, port, clusterName, keyType);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jlong Java_com_vesk_fs_jni_RpcNative_createBindingForIps(JNIEnv* env, jclass,
                                                                     jintArray ipaddrs, jint port,
                                                                     jstring clusterName,
                                                                     jint keyType) try {
  const auto ips = ReadInts(env, ipaddrs);
  // An array that cannot be read ends as an empty one does, with 0.
  return ips ? CreateBinding(env, *ips, port, clusterName, keyType) : 0;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jlong Java_com_vesk_fs_jni_RpcNative_getIpPortFromBinding(JNIEnv* env, jclass,
                                                                      jlong handle) try {
  const RpcBinding* binding = FindBinding(handle);
  // An unknown handle yields 0 and is never dereferenced.
  return binding ? static_cast<jlong>(binding->GetPeer()) : 0;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_RpcNative_doNotTimeout(JNIEnv* env, jclass,
                                                             jlong handle) try {
  // An unknown handle is ignored without telling Java.
  if (RpcBinding* binding = FindBinding(handle)) binding->DoNotTimeout();
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_RpcNative_setAllowImpersonation(JNIEnv* env, jclass,
                                                                      jlong handle) try {
  // The handle is the address of the binding itself, so this holds for whoever else uses the same
  // binding.
  if (RpcBinding* binding = FindBinding(handle)) binding->AllowImpersonation();
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

// ---- Calling.

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_RpcNative_sendRequest(JNIEnv* env, jclass,
                                                                  jlong jbinding, jint progId,
                                                                  jint procId,
                                                                  jbyteArray jreq) try {
  RpcBinding* binding = FindBinding(jbinding);
  const auto request = ReadBytes(env, jreq);
  if (!binding || !request) return nullptr;

  std::string reply;
  const int err =
      Call(binding, static_cast<uint16_t>(progId), static_cast<uint16_t>(procId), *request, &reply);
  // Only these two errors become a Java exception; the others end as a null result below.
  if (err == kErrNoTicket || err == kErrInvalidTicket) {
    ThrowTicketFault(env, err, binding->GetPeer());
  }
  // Null stands for an error, for an empty reply and for one that found no memory, which Java
  // cannot tell apart. After a ticket fault `err` is not 0, so no array is created while the
  // exception is pending. release() keeps the local reference alive for the JVM to return.
  return err != 0 || reply.empty() ? nullptr : NewByteArray(env, reply).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// ---- Serving.

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_RpcNative_waitForRequest(JNIEnv* env, jclass,
                                                                     jobject jContext) try {
  // Comes before the fetch, so that an unusable context object costs no caller its request.
  const CallContextIds* ids = jContext ? callContextIds.For(env, jContext) : nullptr;
  if (!ids) return nullptr;

  // Until HandOutCall takes it, `call` owns the request, and leaving this function by a return or
  // an exception rejects it.
  OpenCall call(RpcThr::FetchNewCall());
  LocalRef request = NewByteArray(env, call->decryptedMsg);
  // Without valid credentials this stays null, and DescribeCall then clears the field.
  const LocalRef creds = call->validCreds ? NewByteArray(env, call->creds) : LocalRef<jbyteArray>();
  // No further JNI field may be set while an exception is pending. The call is dropped here, so
  // its caller gets a rejection instead of waiting.
  if (ExceptionPending(env)) return nullptr;

  DescribeCall(env, *call, creds.get(), *ids, jContext);
  // Must follow DescribeCall, which still reads the context: once the call is in the table,
  // another thread may take it and answer, and the context may be recycled. If HandOutCall throws,
  // the call is rejected and this field is not written.
  env->SetLongField(jContext, ids->context, HandOutCall(std::move(call)));
  return request.release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_RpcNative_sendReply(JNIEnv* env, jclass, jlong binding,
                                                          jlong context, jbyteArray jreply) try {
  // Read before the call is taken, so that a reply that cannot be read leaves the handle open and
  // Java can still answer or reject it.
  const auto reply = ReadBytes(env, jreply);
  if (!reply) return;
  if (OpenCall call = TakeCall(binding, context)) {
    // release() gives up ownership, or the end of `call` would reject a request that has just been
    // answered. A handle that was already used never gets here, so a second answer has no effect.
    RpcThr::SendRawReply(call.release(), SpanOf(*reply));
  }
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_RpcNative_rejectCall(JNIEnv* env, jclass, jlong binding,
                                                           jlong context) try {
  // Released for the same reason: `call` would otherwise reject the context a second time when it
  // goes out of scope.
  if (OpenCall call = TakeCall(binding, context)) RpcThr::RejectCall(call.release());
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

}  // namespace vesk::fs
