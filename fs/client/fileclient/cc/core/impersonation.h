#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace vesk::fs {

// Whether the threads of one client may act for users other than the process's. A secure cluster
// judges that itself, from the ticket. Elsewhere it takes VESK_IMPERSONATION_ENABLED and an entry
// for the process's user in the installation's proxy directory.
//
// Starts out disabled. Thread-safe.
class ImpersonationRules {
 public:
  void LeaveToTheCluster();
  // Reads the environment and the proxy directory for `osUid`, the operating system's user of the
  // process. The rules stay about that user: the process's identity may later become a ticket's,
  // and a ticket of one cluster must not change who may impersonate on another.
  void CheckImpersonation(uid_t osUid);

  bool enabled() const { return enabled_; }
  bool checkRequired() const { return checkRequired_; }

  // Whether a thread may act for `userID`; a refusal is traced. `userName` is null for a uid that
  // has no name (see FindUserName()), which is refused. Reads the rules anew after five minutes, or
  // at once while the user database failed to name the process's user when they were last read.
  [[nodiscard]] bool UserValidForOperation(uid_t userID, const char* userName);

 private:
  std::atomic<bool> enabled_ = false;
  std::atomic<bool> checkRequired_ = false;
  std::atomic<bool> answered_ = false;                // The user database named the process's user.
  std::atomic<uint64_t> lastImpersonationCheck_ = 0;  // In seconds.
  std::atomic<uid_t> osUid_ = 0;                      // Whom the rules were read for.
};

}  // namespace vesk::fs
