// The security rules of a stand-in server: tickets, session keys and the replay check.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin/call.h"

namespace vesk::standin {

// What one handshake establishes. All connections of the client's binding share it.
struct Session {
  uint32_t uid = 0;
  std::string key;
  std::string next_key;                 // on offer, when not empty
  std::deque<std::string> former_keys;  // newest first; requests under them may still be under way
  uint32_t key_number = 0;
  std::vector<uint32_t> connection_ids;
};

// What one connection has proved so far.
struct Proof {
  std::shared_ptr<const OpenedTicket> identity;
  Session* session = nullptr;
  std::optional<uint32_t> connection_id;
  uint64_t last_sequence = 0;
};

struct Verdict {
  bool ticket_refused = false;
  const char* violation = nullptr;
};

// Thread-safe. Its lock also guards the sessions and the proofs passed in.
class Sessions {
 public:
  explicit Sessions(const Authority& authority) : authority_(authority) {}

  // Decrypts a request into `call` and checks that this connection may make it.
  Verdict Admit(const FrameHead& head, Proof& proof, Call* call);

  // The key that the answer to a handshake hands out.
  std::string KeyOf(const Proof& proof) const;
  // Chooses the key of the reply to `call`, and adds the offer of a next one.
  void Protect(const Call& call, const Proof& proof, Frame* reply) const;

  void OfferNextKey();
  int key_changes() const;

 private:
  Verdict AdmitWithTicket(const FrameHead& head, Proof& proof, Call* call);
  Verdict AdmitInSession(const FrameHead& head, Proof& proof, Call* call);
  void NoteKeyInUse(Session& session, const std::string& key);

  const Authority& authority_;
  mutable std::mutex mutex_;
  std::deque<Session> sessions_;
  int key_changes_ = 0;
};

}  // namespace vesk::standin
