#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/common/security/ae_hash_table.h"
#include "fs/common/security/cluster_options.h"
#include "fs/common/security/key_store.h"
#include "fs/common/security/ticket_and_key_store.h"
#include "fs/proto/security.pb.h"

namespace CryptoPP {
class AutoSeededRandomPool;
}

namespace vesk::fs {

struct ThreadSpecificSecurityInfo;

// The process's identity, keys, tickets, blacklist and cluster options, and the cryptography that
// goes with them. There is one, made on first use and never destroyed.
//
// Any thread may call anything unless a comment says otherwise. The methods take `security_mtx`
// themselves where they need it; it comes after the container cache's lock and the binding
// table's. Static methods take no lock. Results are 0 or a positive error number, and a key type
// other than VizeKey, ServerKey and VskUtilKey is always EINVAL.
class Security {
 public:
  // The expiry, in seconds, of tickets that are not meant to expire.
  static constexpr uint64_t MAX_EXPIRY_TIME = 922'337'203'685'477;

  static constexpr int kKeySize = 32;
  static constexpr int kIvSize = 16;
  static constexpr int kTagSize = 16;
  static constexpr int kEnvelopeOverhead = kIvSize + kTagSize;
  static constexpr int kMaxPlainTextSize = 256 << 20;

  static Security* GetSecurityInstance();

  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;

  // ---- Process credentials. Unlocked: change them only while no other thread reads them.

  // The real uid, then the admin group, the effective group and the supplementary groups. The
  // admin group starts as 0, so these credentials must never be put into a request.
  const CredentialsMsg& credentials() const { return creds_; }
  void SetAdminGid(int gid);

  // ---- Random values, from a pool of the calling thread's own that is reseeded after a fork.
  // Each throws std::bad_alloc when there is no memory for the pool, and aborts the process when
  // the system gives no randomness to seed it.

  static void GenerateRandomKey(Key* key);
  static void GenerateRandomBlock(uint8_t* buf, int len);
  static uint64_t GenerateRandomNumber();

  static ThreadSpecificSecurityInfo* GetThreadSpecificSecurityInfo();
  static CryptoPP::AutoSeededRandomPool* GetThreadSpecificRandomPool();
  // The kIvSize bytes that the calling thread's next envelope begins with.
  static uint8_t* GetThreadSpecificIV();
  // Copies those bytes to `iv` and steps the counter, whatever the length of the data.
  static void GetAndUpdateIV(uint8_t* iv, int dataLen);

  // ---- The envelope: a 16-byte IV, the AES-256-GCM ciphertext and a 16-byte tag.
  //
  // Empty input gives empty output and 0, whatever the key. Input and output must not overlap,
  // and the pointer to the output length may be null. ENOSPC: the output is too small. EINVAL: a
  // negative length, or a key that is not kKeySize bytes.

  static constexpr int GetEncryptedSize(int plainTextSize) {
    return plainTextSize == 0 ? 0 : static_cast<int>(int64_t{plainTextSize} + kEnvelopeOverhead);
  }
  // Negative for 1 to 31 bytes, which no envelope has: check before sizing a buffer with it.
  static constexpr int GetDecryptedSize(int cipherTextSize) {
    return cipherTextSize == 0 ? 0 : static_cast<int>(int64_t{cipherTextSize} - kEnvelopeOverhead);
  }

  // Also EINVAL for more than kMaxPlainTextSize bytes, or a first output area too small for the
  // IV. Nothing is written on failure.
  [[nodiscard]] static int Encrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                                   const iovec* outIov, int outIovLen, int* encryptedLength);
  [[nodiscard]] static int Encrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf,
                                   int inBufLen, uint8_t* outBuf, int outBufLen,
                                   int* encryptedLength);
  [[nodiscard]] static int Encrypt(const Key* key, const iovec* inIov, int inIovLen,
                                   const iovec* outIov, int outIovLen, int* encryptedLength);
  [[nodiscard]] static int Encrypt(const Key* key, const uint8_t* inBuf, int inBufLen,
                                   uint8_t* outBuf, int outBufLen, int* encryptedLength);

  // Also EINVAL unless the first input area holds more than the IV, and for a wrong key or altered
  // or truncated input. The output may then hold unverified bytes, which the caller must discard.
  [[nodiscard]] static int Decrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                                   const iovec* outIov, int outIovLen, int* decryptedLength);
  [[nodiscard]] static int Decrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf,
                                   int inBufLen, uint8_t* outBuf, int outBufLen,
                                   int* decryptedLength);
  [[nodiscard]] static int Decrypt(const Key* key, const iovec* inIov, int inIovLen,
                                   const iovec* outIov, int outIovLen, int* decryptedLength);
  [[nodiscard]] static int Decrypt(const Key* key, const uint8_t* inBuf, int inBufLen,
                                   uint8_t* outBuf, int outBufLen, int* decryptedLength);

  // ---- The codec of ticket and key files: an envelope under the installation's codec key, in
  // Base64. ENOSPC: `outLen` is below what the length functions give. ENOKEY: no codec key.

  // Reads conf/keyfile-codec.key of the installation, and keeps it after the first good read.
  [[nodiscard]] static int GetKeyForKeyFile(Key* key);
  static int GetEncodedLengthForKeyFileData(int len);
  // An estimate: too large for a text with foreign characters, negative for one that is too short.
  static int GetDecodedLengthForKeyFileData(const uint8_t* encoded, int len);
  // Writes no line break and no terminating zero.
  [[nodiscard]] static int EncodeDataForWritingToKeyFile(const uint8_t* data, int len, uint8_t* out,
                                                         int outLen, int* encodedLength);
  // Skips characters that are not Base64. EINVAL when the rest is not an envelope of this codec.
  [[nodiscard]] static int DecodeDataFromKeyFile(const uint8_t* encoded, int len, uint8_t* out,
                                                 int outLen, int* decodedLength);

  // ---- Server keys. KeyStore gives the results.

  [[nodiscard]] int SetKey(ServerKeyType keyType, const Key* key);
  [[nodiscard]] int GetKey(ServerKeyType keyType, Key* key);
  [[nodiscard]] int SetKeyFile(ServerKeyType keyType, const char* path);

  // ---- The tickets that this process presents. TicketAndKeyStore gives the results.
  //
  // The first look-up loads the user's ticket file under ServerKey, unless SetTicketAndKey or
  // SetTicketAndKeyFile came before it and did not run out of memory. That load is tried once in a
  // process, unless it runs out of memory: then the look-up fails with ENOMEM, or by
  // std::bad_alloc, having loaded none of the file, and the next one loads it again. Tickets that
  // the process sets meanwhile stand over the file's, as they would after a load that ran through.

  [[nodiscard]] int GetTicketAndKeyForCluster(ServerKeyType keyType, const char* clusterName,
                                              TicketAndKey* out);
  [[nodiscard]] int GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex,
                                         char* outClusterName, int outClusterNameLen,
                                         TicketAndKey* out);
  [[nodiscard]] int SetTicketAndKey(ServerKeyType keyType, const char* clusterName,
                                    const TicketAndKey* ticketAndKey);
  [[nodiscard]] int SetTicketAndKeyFile(ServerKeyType keyType, const char* path);
  // Loads, under VizeKey, the entries of those clusters that have none of that type yet.
  [[nodiscard]] int AddNewVeskServerTicketEntries(const char* path);
  // $VESK_TICKETFILE_LOCATION, else /tmp/veskticket_<effective uid>. E2BIG when it does not fit.
  [[nodiscard]] int GetUserTicketAndKeyFileLocation(char* buf, int len) const;

  // ---- Issuing tickets. Times are in seconds, and `userName` may be null. A renewal limit other
  // than 0 caps the expiry at that long after the creation. EINVAL: an expiry of 0, or a key that
  // is not kKeySize bytes. `out` is untouched on failure.

  [[nodiscard]] static int GenerateTicketAndKeyUsingServerKey(
      ServerKeyType keyType, const uint8_t* key, uint32_t keyLen, const char* userName,
      uint32_t userNameLen, uint32_t uid, const uint32_t* gids, uint32_t gidLen,
      uint64_t expiryTime, uint64_t creationTimeSec, uint64_t maxRenewalTimeSec, bool isExternal,
      TicketAndKey* out);
  // These two issue a ticket created now.
  [[nodiscard]] static int GenerateTicketAndKeyUsingServerKey(
      ServerKeyType keyType, const uint8_t* key, uint32_t keyLen, const char* userName,
      uint32_t userNameLen, uint32_t uid, const uint32_t* gids, uint32_t gidLen,
      uint64_t expiryTime, uint64_t maxRenewalTimeSec, bool isExternal, TicketAndKey* out);
  [[nodiscard]] static int GenerateTicketAndKeyUsingServerKey(
      ServerKeyType keyType, const Key* key, const char* userName, uint32_t userNameLen,
      uint32_t uid, const uint32_t* gids, uint32_t gidLen, uint64_t expiryTime,
      uint64_t maxRenewalTimeSec, bool isExternal, TicketAndKey* out);
  // Under the stored key of that type; ENOENT when there is none.
  [[nodiscard]] int GenerateTicketAndKey(ServerKeyType keyType, const char* userName,
                                         uint32_t userNameLen, uint32_t uid, const uint32_t* gids,
                                         uint32_t gidLen, uint64_t expiryTime,
                                         uint64_t maxRenewalTimeSec, bool isExternal,
                                         TicketAndKey* out);
  // A ticket with a new session key and expiry, and the identity, creation time and limit of `in`.
  // Fails as DecryptTicket does, with EINVAL when `in` names no uid, and with ESTALE once the
  // renewal limit has passed.
  [[nodiscard]] int RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey* in,
                                      uint64_t expiryTime, TicketAndKey* out);

  // ---- Checking tickets.

  // Opens a ticket under the stored key that it names. EINVAL: malformed or forged. ENOENT: that
  // key is not loaded. After ETIME (expired) and EKEYREVOKED (blacklisted) `out` holds the ticket.
  [[nodiscard]] int DecryptTicket(const uint8_t* encryptedTicket, int len, Ticket* out);
  // The same, but on the RPC thread when there is one, so that blacklist changes which the caller
  // has queued there take effect first.
  [[nodiscard]] int DecryptTicketAwait(const uint8_t* encryptedTicket, int len, Ticket* out);

  // During the second of its expiry a ticket is neither expired nor usable.
  static bool IsTicketExpired(const Ticket* ticket);
  static bool IsTicketAndKeyUsable(const TicketAndKey* ticketAndKey);

  // ---- The blacklist. Its times are milliseconds since the epoch.

  // True for an external ticket that was created no later than its user was blacklisted.
  bool IsTicketBlacklisted(const Ticket* ticket) const;
  // Adds users, or raises their times. `reinitBlacklist` drops all earlier entries first.
  void UpdateBlacklistedAe(const uint32_t* ids, const uint64_t* blacklistTimes, int count,
                           bool reinitBlacklist);
  void RemoveBlacklistedAe(const uint32_t* ids, int count);

  // ---- Cluster options; see VeskClusterOptions. Parse the clusters file before asking: until
  // then every cluster reads as not secure.

  bool IsSecurityEnabled(const char* clusterName) const {
    return veskClusterOptions_.IsSecurityEnabled(clusterName);
  }
  bool IsKerberosEnabled(const char* clusterName) const {
    return veskClusterOptions_.IsUseKerberoseEnabled(clusterName);
  }
  int GetVizeHttpsPort(const char* clusterName) const {
    return veskClusterOptions_.GetVizeHttpsPort(clusterName);
  }
  [[nodiscard]] int GetVizePrincipal(const char* clusterName, char* value, int n) const {
    return veskClusterOptions_.GetVizePrincipal(clusterName, value, n);
  }
  [[nodiscard]] int SetClusterOption(const char* clusterName, const char* key, const char* value) {
    return veskClusterOptions_.SetClusterOption(clusterName, key, value);
  }
  [[nodiscard]] int GetClusterOption(const char* clusterName, const char* key, char* value,
                                     int n) const {
    return veskClusterOptions_.GetClusterOption(clusterName, key, value, n);
  }
  bool IsParsingDone() const { return veskClusterOptions_.IsParsingDone(); }
  void SetParsingDone() { veskClusterOptions_.SetParsingDone(); }

 private:
  Security();

  void InitCredentials();
  std::string UserTicketFile() const;
  // The caller of the next two holds `security_mtx`. This one gives 0 or ENOMEM, or throws
  // std::bad_alloc; after either failure the file is still owed to the next look-up.
  [[nodiscard]] int LoadUserTicketFileOnce();
  // After the process has set tickets itself, with the result `err`.
  void NoteTicketsSet(int err);

  static void InitThreadSpecificSecurityInfo();
  static void FreeThreadSpecificSecurityInfo(void* info);
  static void DecryptAndValidateTicket(void* arg, int err);

  const uid_t uid_;
  const uid_t euid_;
  const gid_t egid_;
  const std::vector<gid_t> gids_;
  int adminGid_ = 0;
  CredentialsMsg creds_;

  // Guarded by `security_mtx`.
  KeyStore keyStore_;
  TicketAndKeyStore ticketAndKeyStore_;
  // Whether the user's ticket file is to be loaded under ServerKey. The first look-up owes it,
  // until it is loaded; the process's first setting of tickets that did not run out of memory,
  // when it comes before, settles it too.
  enum class UsersFile { kUndecided, kOwed, kSettled };
  UsersFile usersFile_ = UsersFile::kUndecided;

  AeHashTable aeHashTable_;
  VeskClusterOptions veskClusterOptions_;
};

// Nothing short of decrypting tells an envelope from other bytes, so this guards nothing.
constexpr bool ValidEncryptedData(const uint8_t* /*data*/, unsigned int /*len*/) { return true; }

}  // namespace vesk::fs
