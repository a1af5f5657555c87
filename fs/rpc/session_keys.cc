#include "fs/rpc/session_keys.h"

#include <algorithm>
#include <utility>

#include "fs/common/security/security.h"
#include "fs/rpc/call_timer.h"

namespace vesk::fs {
namespace {

static_assert(std::tuple_size_v<KeyBytes> == Security::kKeySize);

KeyBytes RandomKey() {
  KeyBytes key;
  Security::GenerateRandomBlock(key.data(), key.size());
  return key;
}

// Takes the same time wherever the keys differ.
bool IsSameKey(const std::optional<KeyBytes>& held, const KeyBytes& key) {
  if (!held) return false;
  uint8_t difference = 0;
  for (size_t i = 0; i < key.size(); ++i) difference |= (*held)[i] ^ key[i];
  return difference == 0;
}

}  // namespace

std::optional<KeyBytes> ToKeyBytes(const Key& key) {
  KeyBytes bytes;
  if (key.key().size() != bytes.size()) return std::nullopt;
  std::copy(key.key().begin(), key.key().end(), bytes.begin());
  return bytes;
}

void ToKeyRecord(const KeyBytes& bytes, Key* key) { key->set_key(bytes.data(), bytes.size()); }

bool SessionKeys::Holds(const KeyBytes& key) const {
  return IsSameKey(sessionKey_, key) || IsSameKey(nextSessionKey_, key) ||
         IsSameKey(prevSessionKey_, key);
}

std::optional<KeyBytes> SessionKeys::CopyCurrent() const {
  std::lock_guard lock(mutex_);
  return sessionKey_;
}

const KeyBytes& SessionKeys::Grant() {
  if (!sessionKey_) SetCurrent(RandomKey());
  return *sessionKey_;
}

void SessionKeys::Adopt(const KeyBytes& key) {
  if (!sessionKey_ || key < *sessionKey_) SetCurrent(key);
}

bool SessionKeys::IsRenewalDue() const { return sessionKey_ && renewalEra_ <= CallTimer::era(); }

const KeyBytes& SessionKeys::Offer() {
  if (!nextSessionKey_) nextSessionKey_ = RandomKey();
  return *nextSessionKey_;
}

bool SessionKeys::AcceptOffer(const KeyBytes& key, uint32_t keyNum) {
  // The number alone does not tell a repeated offer: the peer's may be ahead of ours. A second
  // switch would push out the key under which further replies are still on their way.
  if (keyNum < keyNum_ || Holds(key) || (nextSessionKey_ && *nextSessionKey_ < key)) return false;
  nextSessionKey_ = key;
  return true;
}

void SessionKeys::ChangeSessionKey() {
  if (!nextSessionKey_) return;
  ++keyNum_;
  prevSessionKey_ = sessionKey_;
  SetCurrent(std::exchange(nextSessionKey_, std::nullopt));
}

void SessionKeys::Clear() {
  SetCurrent(std::nullopt);
  nextSessionKey_.reset();
  prevSessionKey_.reset();
  keyNum_ = 0;
}

void SessionKeys::SetCurrent(const std::optional<KeyBytes>& key) {
  renewalEra_ = CallTimer::era() + SessionKeyRenewalTimeSecs;
  std::lock_guard lock(mutex_);
  sessionKey_ = key;
}

}  // namespace vesk::fs
