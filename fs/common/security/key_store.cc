/*
 * Keeps server keys in one optional slot per type and copies them in and out. Each method checks
 * the type before it is used as an index into the slots. SetKeyFile reads up to the first entry
 * and hands it to SetKey, so both ways of setting a key replace the same slot.
 */
#include "fs/common/security/key_store.h"

#include <cerrno>
#include <cstring>

#include "fs/common/security/entry_file.h"
#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"

namespace vesk::fs {
namespace {

constexpr EntryFile::Format kKeyFile = {.name = "KeyFile", .maxRecordSize = 256};

}  // namespace

int KeyStore::SetKey(ServerKeyType keyType, const Key* key) {
  if (!IsValidKeyType(keyType)) return EINVAL;
  // A copy in place would clear the stored key before it allocates, so it is made aside.
  std::optional<Key> copy(*key);
  keyInfo_[keyType].swap(copy);
  return 0;
}

int KeyStore::GetKey(ServerKeyType keyType, Key* key) const {
  if (!IsValidKeyType(keyType)) return EINVAL;
  const std::optional<Key>& stored = keyInfo_[keyType];
  if (!stored) return ENOENT;
  *key = *stored;
  return 0;
}

int KeyStore::SetKeyFile(ServerKeyType keyType, const char* path) {
  if (!IsValidKeyType(keyType)) return EINVAL;
  EntryFile file(path);
  if (const int err = file.error()) {
    SecurityDebug("Failed to open ticket and key file %s, err %s (%u)\n", path, std::strerror(err),
                  err);
    return err;
  }

  while (file.NextLine()) {
    if (file.firstToken().empty()) continue;
    Key key;
    if (const int err = file.ParseEntry(file.firstToken(), kKeyFile, &key)) return err;
    // SetKey takes any length, so the size of a key from a file has to be checked here.
    if (key.key().size() != Security::kKeySize) return file.RejectRecord(kKeyFile);
    return SetKey(keyType, &key);
  }
  // Reached when no line held an entry; the stored key is then unchanged.
  return file.error();
}

}  // namespace vesk::fs
