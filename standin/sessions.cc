#include "standin/sessions.h"

#include <algorithm>
#include <utility>

#include "standin/envelope.h"

namespace vesk::standin {
namespace {

constexpr Verdict kTicketIsRefused = {.ticket_refused = true};

Verdict Violation(const char* what) { return {.violation = what}; }

// The likeliest first.
std::vector<std::string> KeysOf(const Session& session) {
  std::vector<std::string> keys = {session.key};
  if (!session.next_key.empty()) keys.push_back(session.next_key);
  keys.insert(keys.end(), session.former_keys.begin(), session.former_keys.end());
  return keys;
}

Verdict CheckForReplay(const fs::RpcHeader& header, Proof& proof) {
  if (!header.has_connid()) return Violation("a secure request has no connection id");
  if (!proof.connection_id) {
    std::vector<uint32_t>& known = proof.session->connection_ids;
    if (std::ranges::count(known, header.connid()) > 0) {
      return Violation("two connections of a session have one id");
    }
    proof.connection_id = known.emplace_back(header.connid());
  }
  if (header.connid() != proof.connection_id) return Violation("the connection id changed");
  if (header.sequence() <= std::exchange(proof.last_sequence, header.sequence())) {
    return Violation("the sequence did not rise");
  }
  return {};
}

}  // namespace

Verdict Sessions::Admit(const FrameHead& head, Proof& proof, Call* call) {
  if (!head.encrypted) return Violation("a clear request on a secure connection");
  std::lock_guard lock(mutex_);
  const Verdict verdict =
      head.ticket.empty() ? AdmitInSession(head, proof, call) : AdmitWithTicket(head, proof, call);
  if (verdict.ticket_refused || verdict.violation != nullptr) return verdict;
  call->identity = proof.identity;
  return CheckForReplay(call->header, proof);
}

Verdict Sessions::AdmitWithTicket(const FrameHead& head, Proof& proof, Call* call) {
  std::optional<OpenedTicket> opened = authority_.Open(head.ticket);
  if (!opened || !head.Open(opened->ticket.userkey().key(), call)) return kTicketIsRefused;
  const uint32_t uid = opened->ticket.usercreds().uid();

  if (Handshakes().Contains(*call)) {
    if (proof.session == nullptr) {
      proof.session = &sessions_.emplace_back();
      proof.session->uid = uid;
      proof.session->key = RandomKey();
    }
  } else {
    if (proof.session != nullptr) return Violation("a ticket after a connection's first request");
    const std::string& claimed = call->header.sessionkey().key();
    const auto session = std::ranges::find_if(sessions_, [&](const Session& candidate) {
      return std::ranges::count(KeysOf(candidate), claimed) > 0;
    });
    if (session == sessions_.end()) return Violation("a further connection has no session key");
    proof.session = &*session;
    NoteKeyInUse(*session, claimed);
  }
  if (proof.session->uid != uid) return kTicketIsRefused;
  proof.identity = std::make_shared<OpenedTicket>(std::move(*opened));
  return {};
}

Verdict Sessions::AdmitInSession(const FrameHead& head, Proof& proof, Call* call) {
  if (proof.identity == nullptr) return Violation("a connection's first request has no ticket");
  for (const std::string& key : KeysOf(*proof.session)) {
    if (head.Open(key, call)) {
      NoteKeyInUse(*proof.session, key);
      return {};
    }
  }
  return Violation("a request does not open under the session key");
}

void Sessions::NoteKeyInUse(Session& session, const std::string& key) {
  if (key != session.next_key) return;
  session.former_keys.push_front(std::exchange(session.key, std::exchange(session.next_key, "")));
  ++session.key_number;
  ++key_changes_;
}

std::string Sessions::KeyOf(const Proof& proof) const {
  std::lock_guard lock(mutex_);
  return proof.session->key;
}

void Sessions::Protect(const Call& call, const Proof& proof, Frame* reply) const {
  if (reply->rejection() == kTicketRefused) return;
  if (call.program() == Handshakes().program()) {
    reply->key = call.key;
    return;
  }
  std::lock_guard lock(mutex_);
  const Session& session = *proof.session;
  reply->key = session.key;
  if (!session.next_key.empty()) {
    reply->header.mutable_nextsessionkey()->set_key(session.next_key);
    reply->header.set_keynum(session.key_number);
  }
}

void Sessions::OfferNextKey() {
  std::lock_guard lock(mutex_);
  for (Session& session : sessions_) {
    if (session.next_key.empty()) session.next_key = RandomKey();
  }
}

int Sessions::key_changes() const {
  std::lock_guard lock(mutex_);
  return key_changes_;
}

}  // namespace vesk::standin
