/*
 * Keeps one table, behind one mutex, of the binding addresses and open calls that Java may name.
 * Bindings are only added and looked up, while a call moves into the table and out again once, so
 * two threads that answer the same handle cannot both get its context. The table is never
 * destroyed, so threads still running at exit can use it.
 */
#include "fs/rpc/jni/rpc_handles.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fs/common/jni/native.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {
namespace {

struct Handles {
  std::mutex mutex;
  std::unordered_set<jlong> bindings;
  std::unordered_map<jlong, OpenCall> calls;
  jlong lastCall = 0;
};

Handles& TheHandles() {
  static auto& handles = *new Handles;
  return handles;
}

}  // namespace

jlong HandOutBinding(RpcBinding* binding) {
  Handles& handles = TheHandles();
  const std::lock_guard lock(handles.mutex);
  handles.bindings.insert(ToHandle(binding));
  return ToHandle(binding);
}

RpcBinding* FindBinding(jlong handle) {
  Handles& handles = TheHandles();
  const std::lock_guard lock(handles.mutex);
  return handles.bindings.contains(handle) ? FromHandle<RpcBinding>(handle) : nullptr;
}

void CallRejecter::operator()(RpcCallContext* ctx) const { RpcThr::RejectCall(ctx); }

jlong HandOutCall(OpenCall call) {
  Handles& handles = TheHandles();
  const std::lock_guard lock(handles.mutex);
  // The first handle is 1. If the insertion throws, `call` is still ours and is rejected on the
  // way out.
  OpenCall& slot = handles.calls[++handles.lastCall];
  slot = std::move(call);
  return handles.lastCall;
}

OpenCall TakeCall(jlong binding, jlong handle) {
  Handles& handles = TheHandles();
  const std::lock_guard lock(handles.mutex);
  const auto found = handles.calls.find(handle);
  // A wrong `binding` leaves the call open for its rightful answer.
  if (found == handles.calls.end() || ToHandle(found->second->binding) != binding) return nullptr;
  return std::move(handles.calls.extract(found).mapped());
}

}  // namespace vesk::fs
