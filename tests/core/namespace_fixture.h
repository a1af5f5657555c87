// What the tests of paths, attributes and entries have in common.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/support/attached_client.h"
#include "tests/support/held_clock.h"

namespace vesk::fs {

// Users that are not the one who runs the tests, and have no names.
inline constexpr uid_t kAlice = 41001;
inline constexpr uid_t kBob = 41002;

// The calling thread's group is the user's id plus 1000.
inline void ActAs(uid_t uid) { SetThreadLocalUserInfo(uid, std::vector<gid_t>{uid + 1000}); }

// Ids and errors as texts, so that one comparison covers both and a failure is readable.
inline std::string Text(const FidMsg& fid) {
  return std::to_string(fid.cid()) + '.' + std::to_string(fid.cinum()) + '.' +
         std::to_string(fid.uniq());
}
inline std::string Error(int err) { return "error " + std::to_string(err); }

inline VesClntFileAttr WithMode(int mode) {
  VesClntFileAttr fattr;
  fattr.mode = mode;
  return fattr;
}

// The clock stands still, so nothing expires by itself and no pause takes time.
class NamespaceTest : public testing::Test, public test::AttachedClient {
 protected:
  explicit NamespaceTest(bool hardMount = false)
      : AttachedClient({.cluster = {.name = "prod"}, .hardMount = hardMount}) {}
  ~NamespaceTest() override { EXPECT_THAT(cluster.violations(), testing::IsEmpty()); }

  // What the client makes of a path, and what is really there.
  std::string Lookup(const std::string& path, const LookupOptions& options = {}) {
    FidMsg fid;
    const int err = client->LookupFid(path, &fid, options);
    return err == 0 ? Text(fid) : Error(err);
  }
  std::string Follow(const std::string& path) { return Lookup(path, {.resolveLast = true}); }
  std::string Stored(const std::string& path) { return Text(files.Fid(path)); }

  bool IsCached(const std::string& path) {
    FidMsg fid;
    return client->fidCache().GetFidFromCache(path, ActingUid(), &fid);
  }

  int Count(const standin::Procedures& procedures) { return cluster.log().Count(procedures); }
  int FileServerCalls() { return Count(standin::Procedures(FileServerProgramId)); }

  template <class Request>
  Request LastRequest(const standin::Procedures& procedures) {
    const std::vector<Request> requests = cluster.log().Requests<Request>(procedures);
    return requests.at(requests.size() - 1);
  }

  standin::Files& files = cluster.files();
  const FidMsg root = files.Fid("/");
  test::HeldClock clock;
};

}  // namespace vesk::fs
