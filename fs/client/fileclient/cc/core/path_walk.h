#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {

// The names between the slashes, without the empty ones.
std::vector<std::string_view> PathComponents(std::string_view path);

// The form in which the path cache knows a path: without one final "/".
std::string_view PathCacheKey(std::string_view path);

// One resolution of a path. A file server resolves the names that lie in its container and says why
// it stopped; the walk takes up the rest in the next container, in a volume, or along a symbolic
// link. Most callers want VesClient::LookupFid(); this tells more about how the walk went.
class PathWalk {
 public:
  // Where a path stops existing.
  struct Gap {
    FidMsg deepestDir;
    std::vector<std::string> names;  // What would have to be made below it, top down.
  };

  PathWalk(VesClient* client, const LookupOptions& options) : client_(client), options_(options) {}

  // To be called once. Returns as LookupFid() does.
  [[nodiscard]] int Run(std::string_view path, FidMsg* returnFid);

  // The path's last name is a symbolic link, so the path must not be cached.
  bool endedInSymlink() const { return endedInSymlink_; }
  // The names that were walked are no longer those of the path.
  bool followedSymlink() const { return followedSymlink_; }
  // After ENOENT: the gap, if a missing name was the reason.
  std::optional<Gap> FindGap() const;

 private:
  bool AnswerFromCache(std::string_view key, FidMsg* returnFid);
  int Walk();
  int SendStep();
  int CrossContainer();
  int CrossVolumeLink();
  int FollowSymlink();
  void TakeResult(FidMsg* returnFid);

  void StartAt(const FidMsg& dir, std::string_view path);
  void ContinueAt(const FidMsg& dir);
  void PadIfEmpty();
  const PathWalkComponentResult& Last() const { return *reply_.presult().rbegin(); }
  bool ReachedLastName() const { return reply_.presult_size() == request_.pathcomponents_size(); }

  VesClient* const client_;
  const LookupOptions options_;
  PathWalkPlusRequest request_;
  PathWalkPlusResponse reply_;
  std::string path_;     // The caller's path, or what the latest link made of it.
  bool padded_ = false;  // The request asks for "." because no name is left.
  InodeTab::Moment stepAsked_ = 0;
  int namesResolved_ = 0;
  int symlinks_ = 0;
  int volumeLinks_ = 0;
  bool endedInSymlink_ = false;
  bool followedSymlink_ = false;
  std::optional<VesClntVolAttr> finalVolumeLink_;
};

}  // namespace vesk::fs
