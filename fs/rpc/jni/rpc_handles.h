// The bindings and the unanswered calls that Java holds. Java may pass back any number, so each is
// looked up before it is used. Thread-safe; the locks are leaves.
#pragma once

#include <jni.h>

#include <memory>

namespace vesk::fs {

class RpcBinding;
struct RpcCallContext;

// The handle is the binding's address, whose memory the transport never frees.
jlong HandOutBinding(RpcBinding* binding);
// Null unless `handle` was handed out.
RpcBinding* FindBinding(jlong handle);

struct CallRejecter {
  void operator()(RpcCallContext* ctx) const;
};
// A fetched call. Dropping it rejects it, so that no failure leaves its caller waiting.
using OpenCall = std::unique_ptr<RpcCallContext, CallRejecter>;

// The handle is a number that is never used again: contexts are recycled, so a late second answer
// by address would go to somebody else.
jlong HandOutCall(OpenCall call);
// Ends the handle. Null, with no effect, unless it names an open call that came over `binding`.
OpenCall TakeCall(jlong binding, jlong handle);

}  // namespace vesk::fs
