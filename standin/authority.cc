#include "standin/authority.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>

#include "standin/envelope.h"

namespace vesk::standin {
namespace {

uint64_t NowSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

std::string NameOf(uid_t uid) {
  passwd entry;
  passwd* found = nullptr;
  char texts[4096];
  getpwuid_r(uid, &entry, texts, sizeof texts, &found);
  return found != nullptr ? found->pw_name : std::to_string(uid);
}

std::string Base64(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return text;
}

}  // namespace

fs::CredentialsMsg User(uint32_t uid, const std::vector<uint32_t>& gids, const std::string& name) {
  fs::CredentialsMsg user;
  user.set_uid(uid);
  for (uint32_t gid : gids) user.add_gids(gid);
  if (!name.empty()) user.set_username(name);
  return user;
}

fs::CredentialsMsg ThisUser() { return User(geteuid(), {getegid()}, NameOf(geteuid())); }

Authority::Authority() {
  for (std::string& key : keys_) key = RandomKey();
}

fs::TicketAndKey Authority::Issue(const fs::CredentialsMsg& user, fs::ServerKeyType type,
                                  uint64_t expiry) const {
  fs::Ticket ticket;
  *ticket.mutable_usercreds() = user;
  ticket.mutable_userkey()->set_key(RandomKey());
  ticket.set_expirytime(expiry);
  ticket.set_creationtimesec(NowSeconds());
  ticket.set_maxrenewaldurationsec(0);
  ticket.set_isexternal(true);

  fs::TicketDescriptor descriptor;
  descriptor.set_keytype(type);
  const std::string preamble = descriptor.SerializeAsString();

  fs::TicketAndKey issued;
  issued.set_encryptedticket(static_cast<char>(preamble.size()) + preamble +
                             Seal(key(type), ticket.SerializeAsString()));
  *issued.mutable_userkey() = ticket.userkey();
  *issued.mutable_usercreds() = user;
  issued.set_expirytime(expiry);
  issued.set_creationtimesec(ticket.creationtimesec());
  issued.set_maxrenewaldurationsec(0);
  return issued;
}

std::optional<OpenedTicket> Authority::Open(std::string_view encrypted_ticket) const {
  if (encrypted_ticket.empty()) return std::nullopt;
  const size_t descriptor_size = static_cast<uint8_t>(encrypted_ticket.front());
  const std::string_view rest = encrypted_ticket.substr(1);
  fs::TicketDescriptor descriptor;
  if (descriptor_size > rest.size() ||
      !descriptor.ParseFromString(std::string(rest.substr(0, descriptor_size))) ||
      descriptor.keytype() >= fs::ServerKeyTypeMax) {
    return std::nullopt;
  }

  OpenedTicket opened;
  opened.key_type = descriptor.keytype();
  const auto plaintext = Unseal(key(opened.key_type), rest.substr(descriptor_size));
  const fs::Ticket& ticket = opened.ticket;
  if (!plaintext || !opened.ticket.ParseFromString(*plaintext) || !ticket.usercreds().has_uid() ||
      ticket.userkey().key().size() != kKeySize || ticket.expirytime() < NowSeconds()) {
    return std::nullopt;
  }
  return opened;
}

std::string CodecKeyText(std::string_view codec_key) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : codec_key) text += {kDigits[byte >> 4], kDigits[byte & 0xf]};
  return text + '\n';
}

std::string FileEntry(std::string_view codec_key, const google::protobuf::MessageLite& record) {
  return Base64(Seal(codec_key, record.SerializeAsString()));
}

}  // namespace vesk::standin
