/*
 * Traces why a call is refused, and sets errno last so that the tracing cannot overwrite it.
 */
#include "fs/client/fileclient/cc/libhdfs/failure.h"

#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs::libhdfs {

Failure Refuse(const char* reason, int err) {
  static_cast<void>(StartTracing());
  TRACE_ERROR(LibHdfsApi, "%s", reason);
  return Fail(err);
}

}  // namespace vesk::fs::libhdfs
