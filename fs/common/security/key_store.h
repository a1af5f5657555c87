#pragma once

#include <array>
#include <optional>

#include "fs/proto/security.pb.h"

namespace vesk::fs {

// The schema also defines ServerKeyTypeMax, which is a count and not a type.
constexpr bool IsValidKeyType(int keyType) { return keyType >= 0 && keyType < ServerKeyTypeMax; }

// The server keys with which this process issues and opens tickets, at most one of each type.
// The caller holds `security_mtx`. Results are 0 or a positive error number, EINVAL for a bad key
// type; a failure changes nothing.
class KeyStore {
 public:
  // Takes a key of any length.
  [[nodiscard]] int SetKey(ServerKeyType keyType, const Key* key);
  // ENOENT when there is none.
  [[nodiscard]] int GetKey(ServerKeyType keyType, Key* key) const;
  // Stores the first entry of a key file; a file without one is no error. Fails with the system's
  // error, with E2BIG for an oversized entry, or with EBADF for one that is not a 32-byte key.
  [[nodiscard]] int SetKeyFile(ServerKeyType keyType, const char* path);

 private:
  std::array<std::optional<Key>, ServerKeyTypeMax> keyInfo_;
};

}  // namespace vesk::fs
