// The holder of a secure cluster's keys, and the text forms in which clients are given them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/proto/security.pb.h"

namespace vesk::standin {

// A user as requests and tickets name one.
fs::CredentialsMsg User(uint32_t uid, const std::vector<uint32_t>& gids = {},
                        const std::string& name = "");
fs::CredentialsMsg ThisUser();

// What an accepted ticket says, and which of the cluster's keys vouched for it.
struct OpenedTicket {
  fs::Ticket ticket;
  fs::ServerKeyType key_type = fs::ServerKey;
};

// Issues and opens tickets under random keys, one of each type. Immutable, so thread-safe.
class Authority {
 public:
  static constexpr uint64_t kFarFuture = 7'000'000'000;  // seconds since 1970

  Authority();

  const std::string& key(fs::ServerKeyType type) const { return keys_.at(type); }

  fs::TicketAndKey Issue(const fs::CredentialsMsg& user = ThisUser(),
                         fs::ServerKeyType type = fs::ServerKey,
                         uint64_t expiry = kFarFuture) const;

  // Nothing for a ticket that is forged, incomplete or expired.
  std::optional<OpenedTicket> Open(std::string_view encrypted_ticket) const;

 private:
  std::array<std::string, fs::ServerKeyTypeMax> keys_;
};

// The contents of conf/keyfile-codec.key.
std::string CodecKeyText(std::string_view codec_key);

// One entry of a key file (for a Key) or of a ticket file (for a TicketAndKey), without newline.
std::string FileEntry(std::string_view codec_key, const google::protobuf::MessageLite& record);

}  // namespace vesk::standin
