// Issuing, renewing and opening tickets. An encrypted ticket is one byte with the length of a
// TicketDescriptor, that descriptor, and the envelope of a Ticket under the server key it names.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "fs/common/base/clock.h"
#include "fs/common/base/thread.h"
#include "fs/common/security/crypto_support.h"
#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"
#include "fs/rpc/dispatch/dispatch.h"

namespace vesk::fs {
namespace {

// A ticket on its way to the RPC thread, on the stack of the thread that waits for it.
struct ValidateBlacklistWA {
  // ExecuteAt gets the address of this member, so the whole struct has to outlive the dispatched
  // call.
  GlobalDispatchWA globWA;
  const uint8_t* encryptedTicket = nullptr;
  int len = 0;
  Ticket* ticket = nullptr;

  std::mutex mtx;
  std::condition_variable cond;
  // Guarded by `mtx`. It is set after `err` and the ticket are written, so a waiter that sees it
  // true can read both.
  bool wakeup = false;
  int err = 0;
};

// These two saturate, since times come from callers and "never" is often written as a huge number.

uint64_t RenewalDeadline(uint64_t creationTimeSec, uint64_t maxRenewalTimeSec) {
  // The remaining room is worked out first, so the sum cannot wrap: 100 and UINT64_MAX give 100 +
  // (UINT64_MAX - 100), which is UINT64_MAX, while 1000 and 600 give 1600.
  return creationTimeSec + std::min(maxRenewalTimeSec, UINT64_MAX - creationTimeSec);
}

uint64_t ToMillis(uint64_t seconds) {
  // The division tests for overflow before the multiplication could wrap.
  return seconds > UINT64_MAX / kMillisPerSecond ? UINT64_MAX : seconds * kMillisPerSecond;
}

// Writes the length byte, the descriptor and then the envelope into one string. With a descriptor
// of 2 bytes, the envelope starts at offset 3. The descriptor stays in the clear, since
// DecryptTicket must read it to learn which key opens the rest.
int SealTicket(const Ticket& ticket, ServerKeyType keyType, const uint8_t* key, int keyLen,
               std::string* sealed) {
  SecretBuffer plain(ticket.ByteSizeLong());
  const int plainSize = static_cast<int>(plain.size());
  if (!ticket.SerializePartialToArray(plain.data(), plainSize)) return EFAULT;

  TicketDescriptor descriptor;
  descriptor.set_keytype(keyType);
  sealed->assign(1, static_cast<char>(descriptor.ByteSizeLong()));
  if (!descriptor.AppendPartialToString(sealed)) return EFAULT;

  const size_t envelopeOffset = sealed->size();
  // The string gets its final size before the pointer into it is taken, because resizing may move
  // its bytes.
  sealed->resize(envelopeOffset + plain.size() + Security::kEnvelopeOverhead);
  return Security::Encrypt(key, keyLen, plain.data(), plainSize,
                           reinterpret_cast<uint8_t*>(sealed->data()) + envelopeOffset,
                           Security::GetEncryptedSize(plainSize), nullptr);
}

// Reverses the envelope part of SealTicket. The ticket is parsed only after decryption has
// succeeded, and bytes that do not parse give EINVAL.
int OpenTicket(const Key& key, const uint8_t* envelope, int envelopeSize, Ticket* ticket) {
  // The empty envelope in particular would "open" with no tag to check.
  if (envelopeSize <= Security::kEnvelopeOverhead) return EINVAL;
  const int size = Security::GetDecryptedSize(envelopeSize);
  SecretBuffer plain(size);
  const int err = Security::Decrypt(&key, envelope, envelopeSize, plain.data(), size, nullptr);
  if (err != 0) return err;
  return ticket->ParseFromArray(plain.data(), size) ? 0 : EINVAL;
}

// The holder has no server key to open the sealed ticket with, so the session key, credentials and
// times are repeated beside it in readable form.
void FillHoldersCopy(const Ticket& ticket, std::string sealed, TicketAndKey* out) {
  out->set_encryptedticket(std::move(sealed));
  *out->mutable_userkey() = ticket.userkey();
  *out->mutable_usercreds() = ticket.usercreds();
  out->set_expirytime(ticket.expirytime());
  out->set_creationtimesec(ticket.creationtimesec());
  out->set_maxrenewaldurationsec(ticket.maxrenewaldurationsec());
}

}  // namespace

// The other overloads and renewal all end up here. It makes a ticket with a new session key, seals
// it under the server key, and writes `out` only if that worked.
int Security::GenerateTicketAndKeyUsingServerKey(
    ServerKeyType keyType, const uint8_t* key, uint32_t keyLen, const char* userName,
    uint32_t userNameLen, uint32_t uid, const uint32_t* gids, uint32_t gidLen, uint64_t expiryTime,
    uint64_t creationTimeSec, uint64_t maxRenewalTimeSec, bool isExternal, TicketAndKey* out) {
  // A ticket may not outlive its renewal period: created at 1000 with a period of 600, an expiry
  // of 5000 becomes 1600. A period of 0 sets no cap here.
  if (maxRenewalTimeSec != 0) {
    expiryTime = std::min(expiryTime, RenewalDeadline(creationTimeSec, maxRenewalTimeSec));
  }
  // This comes after the cap, so an expiry that the cap brings down to 0 is refused as well.
  if (expiryTime == 0 || !IsValidKeyType(keyType)) return EINVAL;

  Ticket ticket;
  CredentialsMsg* creds = ticket.mutable_usercreds();
  // With a null name the field stays unset, and the length is ignored.
  if (userName != nullptr) creds->set_username(userName, userNameLen);
  creds->set_uid(uid);
  creds->mutable_gids()->Add(gids, gids + gidLen);
  ticket.set_expirytime(expiryTime);
  ticket.set_creationtimesec(creationTimeSec);
  ticket.set_maxrenewaldurationsec(maxRenewalTimeSec);
  ticket.set_isexternal(isExternal);
  // The same key goes into the sealed ticket and the holder's copy, which lets the holder and
  // whoever opens the ticket share it.
  GenerateRandomKey(ticket.mutable_userkey());

  std::string sealed;
  const int err = WithoutExceptions(
      [&] { return SealTicket(ticket, keyType, key, static_cast<int>(keyLen), &sealed); });
  if (err == 0) FillHoldersCopy(ticket, std::move(sealed), out);
  return err;
}

// Takes the present as the creation time. Renewal calls the longer overload instead, so that it
// can pass on the old one.
int Security::GenerateTicketAndKeyUsingServerKey(ServerKeyType keyType, const uint8_t* key,
                                                 uint32_t keyLen, const char* userName,
                                                 uint32_t userNameLen, uint32_t uid,
                                                 const uint32_t* gids, uint32_t gidLen,
                                                 uint64_t expiryTime, uint64_t maxRenewalTimeSec,
                                                 bool isExternal, TicketAndKey* out) {
  return GenerateTicketAndKeyUsingServerKey(keyType, key, keyLen, userName, userNameLen, uid, gids,
                                            gidLen, expiryTime, Clock::NowSeconds(),
                                            maxRenewalTimeSec, isExternal, out);
}

int Security::GenerateTicketAndKeyUsingServerKey(ServerKeyType keyType, const Key* key,
                                                 const char* userName, uint32_t userNameLen,
                                                 uint32_t uid, const uint32_t* gids,
                                                 uint32_t gidLen, uint64_t expiryTime,
                                                 uint64_t maxRenewalTimeSec, bool isExternal,
                                                 TicketAndKey* out) {
  return GenerateTicketAndKeyUsingServerKey(keyType, BytesOf(key->key()), key->key().size(),
                                            userName, userNameLen, uid, gids, gidLen, expiryTime,
                                            maxRenewalTimeSec, isExternal, out);
}

int Security::GenerateTicketAndKey(ServerKeyType keyType, const char* userName,
                                   uint32_t userNameLen, uint32_t uid, const uint32_t* gids,
                                   uint32_t gidLen, uint64_t expiryTime, uint64_t maxRenewalTimeSec,
                                   bool isExternal, TicketAndKey* out) {
  // The key is fetched into a local copy, which lasts until the call below has returned.
  Key key;
  if (const int err = GetKey(keyType, &key)) return err;
  return GenerateTicketAndKeyUsingServerKey(keyType, &key, userName, userNameLen, uid, gids, gidLen,
                                            expiryTime, maxRenewalTimeSec, isExternal, out);
}

// Opens the old ticket and issues a new one with the same identity, creation time and renewal
// period. Keeping the creation time fixes the end of the whole chain: renewing at 1500 a ticket
// created at 1000 with a period of 600 still allows nothing past 1600. The session key is new each
// time.
int Security::RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey* in, uint64_t expiryTime,
                                TicketAndKey* out) {
  Key key;
  if (const int err = GetKey(keyType, &key)) return err;

  Ticket old;
  const std::string& sealed = in->encryptedticket();
  // This also refuses a ticket that has expired or is blacklisted, so renewal has to happen while
  // the old ticket is still good.
  if (const int err = DecryptTicketAwait(BytesOf(sealed), static_cast<int>(sealed.size()), &old)) {
    SecurityError("RenewTicketAndKey failed to decrypt incoming ticket err %u\n", err);
    return err;
  }
  // An absent uid reads as 0, so the new ticket would be the superuser's.
  const CredentialsMsg& creds = old.usercreds();
  if (!creds.has_uid()) return EINVAL;
  // The deadline second itself still passes. With a period of 0 the deadline is the creation time,
  // so such a ticket is refused from the next second on.
  if (RenewalDeadline(old.creationtimesec(), old.maxrenewaldurationsec()) < Clock::NowSeconds()) {
    SecurityInfo(
        "Can not renew the ticket as the ticket has already crossed the max renewal time\n");
    return ESTALE;
  }

  return GenerateTicketAndKeyUsingServerKey(
      keyType, BytesOf(key.key()), key.key().size(), creds.username().c_str(),
      creds.username().size(), creds.uid(), creds.gids().data(), creds.gids_size(), expiryTime,
      old.creationtimesec(), old.maxrenewaldurationsec(), old.isexternal(), out);
}

// Reads the descriptor, fetches the key it names, opens the envelope, and then checks expiry and
// blacklist. On ETIME and EKEYREVOKED `out` is already filled, so callers must go by the result
// and not by the contents.
int Security::DecryptTicket(const uint8_t* encryptedTicket, int len, Ticket* out) {
  if (len < 1) return EINVAL;
  const int descriptorSize = encryptedTicket[0];
  const int envelopeOffset = 1 + descriptorSize;
  TicketDescriptor descriptor;
  // The declared length is checked before the descriptor is read: a first byte of 5 in a 3-byte
  // ticket gives offset 6 and fails. An offset equal to `len` passes, and OpenTicket then refuses
  // the empty envelope.
  if (envelopeOffset > len || !descriptor.ParseFromArray(encryptedTicket + 1, descriptorSize)) {
    return EINVAL;
  }

  Key key;
  if (const int err = GetKey(descriptor.keytype(), &key)) return err;
  const int err = WithoutExceptions(
      [&] { return OpenTicket(key, encryptedTicket + envelopeOffset, len - envelopeOffset, out); });
  if (err != 0) return err;

  if (IsTicketExpired(out)) return ETIME;
  return IsTicketBlacklisted(out) ? EKEYREVOKED : 0;
}

// Runs DecryptTicket on the RPC thread and blocks until it is done. Without a wake hook, or when
// already on that thread, it decrypts directly, since the RPC thread would otherwise wait for work
// that only it can run.
int Security::DecryptTicketAwait(const uint8_t* encryptedTicket, int len, Ticket* out) {
  if (!GlobalDispatch::HasRpcWakeHook() || GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) {
    return DecryptTicket(encryptedTicket, len, out);
  }

  // The decryption is short, and writes to the work area on this stack.
  const CancellationDeferred uncancelled;
  ValidateBlacklistWA wa;
  wa.encryptedTicket = encryptedTicket;
  wa.len = len;
  wa.ticket = out;
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, DecryptAndValidateTicket, &wa, 0,
                            GlobalDispatch::id(), &wa.globWA);
  std::unique_lock lock(wa.mtx);
  // The flag covers both a callback that finishes before this wait begins and a wakeup without a
  // signal.
  wa.cond.wait(lock, [&] { return wa.wakeup; });
  return wa.err;
}

// The RPC-side half of DecryptTicketAwait. It fills the waiter's work area, and must not touch it
// once the lock is released.
void Security::DecryptAndValidateTicket(void* arg, int /*err*/) {
  auto* wa = static_cast<ValidateBlacklistWA*>(arg);
  wa->globWA.dbgInfo.Record();
  // On the RPC thread, which an exception would end, and the waiter with it.
  wa->err = WithoutExceptions([wa] {
    return GetSecurityInstance()->DecryptTicket(wa->encryptedTicket, wa->len, wa->ticket);
  });
  // Signalled under the lock, because the work area is gone as soon as its owner wakes.
  std::lock_guard lock(wa->mtx);
  wa->wakeup = true;
  wa->cond.notify_one();
}

// A ticket is still accepted in its expiry second, whereas IsTicketAndKeyUsable already turns
// false then. With an expiry of 1600, a holder stops using the ticket at 1600 and DecryptTicket
// refuses it from 1601.
bool Security::IsTicketExpired(const Ticket* ticket) {
  return Clock::NowSeconds() > ticket->expirytime();
}

bool Security::IsTicketAndKeyUsable(const TicketAndKey* ticketAndKey) {
  return Clock::NowSeconds() < ticketAndKey->expirytime();
}

// Only external tickets can be blacklisted, by uid. A time of 0 counts as no entry.
bool Security::IsTicketBlacklisted(const Ticket* ticket) const {
  if (!ticket->isexternal()) return false;
  const uint64_t blacklistTime = aeHashTable_.GetBlacklistTime(ticket->usercreds().uid());
  // Blacklist times are in milliseconds and creation times in seconds, so the latter are
  // converted. A ticket created at second 100 counts as 100000 and is revoked by a time of 100000
  // or later, but not by 99999. One created after the blacklisting, in a later second, is
  // accepted.
  return blacklistTime != 0 && blacklistTime >= ToMillis(ticket->creationtimesec());
}

void Security::UpdateBlacklistedAe(const uint32_t* ids, const uint64_t* blacklistTimes, int count,
                                   bool reinitBlacklist) {
  // A negative count becomes 0 here; converted directly to size_t it would be a huge length for
  // the spans.
  const size_t size = std::max(count, 0);
  aeHashTable_.Update({ids, size}, {blacklistTimes, size}, reinitBlacklist);
}

void Security::RemoveBlacklistedAe(const uint32_t* ids, int count) {
  for (int i = 0; i < count; ++i) aeHashTable_.Remove(ids[i]);
}

}  // namespace vesk::fs
