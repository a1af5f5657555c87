#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vesk::fs {

class CredentialsMsg;

// What a CidCache needs from the client that owns it, and what it learns on that client's behalf.
// The client derives from this. Thread-safe.
class CidCacheOwner {
 public:
  // Fills `creds` with the identity of the calling thread. Called with no lock held.
  virtual void AddVizeCredentials(CredentialsMsg* creds) = 0;

  // The cluster's ZooKeeper connect string as last reported. Any volume lookup may replace it.
  std::optional<std::string> zkConnectString() const {
    const std::lock_guard lock(zkMtx_);
    return zkConnectString_;
  }

  void SetZkConnectString(std::string text) {
    const std::lock_guard lock(zkMtx_);
    zkConnectString_ = std::move(text);
  }

 protected:
  virtual ~CidCacheOwner() = default;

 private:
  mutable std::mutex zkMtx_;
  std::optional<std::string> zkConnectString_;
};

}  // namespace vesk::fs
