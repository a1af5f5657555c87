#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vesk::fs {

class Key;

// An AES-256 key. Keys travel by value, so that nobody holds on to one that is being replaced.
using KeyBytes = std::array<uint8_t, 32>;

// Empty unless the record holds a key of the right length.
std::optional<KeyBytes> ToKeyBytes(const Key& key);
void ToKeyRecord(const KeyBytes& bytes, Key* key);

// The session key of one binding, and its renewal: the side that replies offers the next key, the
// side that calls switches to it at once, and the first follows when a frame arrives under it.
// When both sides come up with a key for the same role, the lower one wins.
//
// RPC thread only, except CopyCurrent().
class SessionKeys {
 public:
  static constexpr uint64_t SessionKeyRenewalTimeSecs = 3300;

  const std::optional<KeyBytes>& current() const { return sessionKey_; }
  const std::optional<KeyBytes>& next() const { return nextSessionKey_; }
  // Still accepted, for the frames that were under way at the last switch.
  const std::optional<KeyBytes>& previous() const { return prevSessionKey_; }
  uint32_t keyNum() const { return keyNum_; }

  // Whether `key` is the current, the next or the previous one.
  bool Holds(const KeyBytes& key) const;

  // Any thread. Its mutex is a leaf.
  std::optional<KeyBytes> CopyCurrent() const;

  // The key with which to answer a handshake: the current one, or else a new one.
  const KeyBytes& Grant();
  // Takes the key that the peer granted.
  void Adopt(const KeyBytes& key);

  bool IsRenewalDue() const;
  // The key to offer in a reply, made on first use.
  const KeyBytes& Offer();
  // Makes the peer's offer the next key; false for an offer that is outdated or loses to ours.
  [[nodiscard]] bool AcceptOffer(const KeyBytes& key, uint32_t keyNum);
  // Switches to the next key, if there is one.
  void ChangeSessionKey();

  void Clear();

 private:
  void SetCurrent(const std::optional<KeyBytes>& key);

  mutable std::mutex mutex_;  // Held to change `sessionKey_`, and by other threads to read it.
  std::optional<KeyBytes> sessionKey_;
  std::optional<KeyBytes> nextSessionKey_;
  std::optional<KeyBytes> prevSessionKey_;
  uint64_t renewalEra_ = 0;
  uint32_t keyNum_ = 0;
};

}  // namespace vesk::fs
