#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

#include "fs/common/base/keyed_hash.h"
#include "fs/proto/common.pb.h"

// The three arguments that a trace format's "%llu.%llu.%llu" takes for a file id.
#define VESK_FID_ARGS(fid) (fid).cid(), (fid).cinum(), (fid).uniq()

namespace vesk::fs {

// Where every volume has its root directory, in its root container.
inline constexpr uint32_t DefaultVolumeRootDirCinum = 16;
inline constexpr uint32_t DefaultVolumeRootDirUniq = 2;

inline FidMsg MakeFid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(cinum);
  fid.set_uniq(uniq);
  return fid;
}

inline FidMsg VolumeRootFid(uint32_t rootCid) {
  return MakeFid(rootCid, DefaultVolumeRootDirCinum, DefaultVolumeRootDirUniq);
}

// A file id as a plain value, for comparing and hashing.
struct FidKey {
  // Servers choose the numbers, so they are hashed under the process's secret.
  struct Hash {
    size_t operator()(const FidKey& key) const {
      constexpr int kHalf = 32;
      return KeyedHash(uint64_t{key.cid} << kHalf | key.cinum, uint64_t{key.uniq});
    }
  };

  static FidKey Of(const FidMsg& fid) { return {fid.cid(), fid.cinum(), fid.uniq()}; }
  FidMsg ToMsg() const { return MakeFid(cid, cinum, uniq); }
  auto operator<=>(const FidKey&) const = default;

  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
};

inline bool SameFid(const FidMsg& a, const FidMsg& b) { return FidKey::Of(a) == FidKey::Of(b); }

}  // namespace vesk::fs
