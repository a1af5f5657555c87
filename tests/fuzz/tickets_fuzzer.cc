// Tickets, ticket files and key files, both outside and inside their envelopes.

#include "fs/common/security/crypto_support.h"
#include "fs/common/security/security.h"
#include "standin/authority.h"
#include "standin/envelope.h"
#include "tests/fuzz/fuzzer.h"
#include "tests/support/temp_dir.h"

namespace vesk::fuzz {
namespace {

using fs::BytesOf;
using fs::Security;

// Examine picks the subject with Choice(kSubjects), so the count has to stay last.
enum Subject { kTicket, kTicketFile, kKeyFile, kSubjects };

constexpr uint32_t kBlacklistedUid = 7;
constexpr uint64_t kExpiry = standin::Authority::kFarFuture;

// A process that has the codec key and the server key, and has blacklisted a user.
struct Installation {
  // The members are initialized before this body runs, in the order of their declaration, so the
  // install directory exists before the Security instance is fetched. The codec key is written
  // here, before any key is set.
  Installation() {
    home.Write("conf/keyfile-codec.key",
               standin::CodecKeyText(std::string(standin::kKeySize, 'c')));
    serverKey.set_key(std::string(standin::kKeySize, 's'));
    VESK_ASSERT(security.SetKey(fs::ServerKey, &serverKey) == 0);
    security.UpdateBlacklistedAe(&kBlacklistedUid, &kExpiry, 1, /*reinitBlacklist=*/true);
  }

  test::TempInstallDir home;
  Security& security = *Security::GetSecurityInstance();
  fs::Key serverKey;
};

// Puts a descriptor from the input in front of a body that is either sealed with the server key or
// left as the input gave it. The sealed form lets the input reach the code that parses an opened
// ticket, which random bytes would hardly get to.
void ExamineTicket(Input& input, const Installation& installation) {
  fs::TicketAndKey held;
  const std::string descriptor = input.Text();
  const bool isForged = input.Flag();
  const std::string body = input.Text();
  held.set_encryptedticket(descriptor +
                           (isForged ? body : standin::Seal(installation.serverKey.key(), body)));

  Security& security = installation.security;
  const auto open = [&](const fs::TicketAndKey& from, fs::Ticket* ticket) {
    // A copy of exactly the ticket's size, so that a read past its end leaves the allocation,
    // where a memory checker can notice it.
    const std::vector<uint8_t> exact(from.encryptedticket().begin(), from.encryptedticket().end());
    return security.DecryptTicket(exact.data(), static_cast<int>(exact.size()), ticket);
  };
  fs::Ticket ticket;
  if (open(held, &ticket) != 0) return;
  // Only a body sealed with the server key may open; success with a raw one would mean that the
  // envelope did not protect it.
  VESK_ASSERT(!isForged);

  fs::TicketAndKey renewed;
  // A refusal to renew is a valid outcome. A renewal that succeeds must come from a ticket that
  // names a user, and must keep that user.
  if (security.RenewTicketAndKey(fs::ServerKey, &held, kExpiry, &renewed) != 0) return;
  VESK_ASSERT(ticket.usercreds().has_uid());
  VESK_ASSERT(renewed.usercreds().uid() == ticket.usercreds().uid());
}

std::string EncodeEntry(const std::string& record) {
  const int size = static_cast<int>(record.size());
  std::vector<uint8_t> entry(Security::GetEncodedLengthForKeyFileData(size));
  VESK_ASSERT(Security::EncodeDataForWritingToKeyFile(BytesOf(record), size, entry.data(),
                                                      static_cast<int>(entry.size()),
                                                      nullptr) == 0);
  return {entry.begin(), entry.end()};
}

// Text as it stands, in turn with records that are properly encoded.
std::string FileText(Input& input) {
  // Odd texts are copied and even ones encoded. The seed's "west ", record, line break and
  // "east\t", record thus become two lines, each a cluster name followed by an encoded entry,
  // which the input could hardly produce by itself.
  std::string text;
  while (!input.empty()) {
    text += input.Text();
    text += EncodeEntry(input.Text());
  }
  return text;
}

// The file may be refused, so the result of loading it is not checked. Whatever entries the store
// then lists by index must also be found by their cluster name.
void ExamineTicketFile(Input& input) {
  const bool onlyNewClusters = input.Flag();
  const MemoryFile file(FileText(input));
  fs::TicketAndKeyStore store;
  static_cast<void>(store.SetTicketAndKeyFile(fs::ServerKey, file.path(), onlyNewClusters));

  // Small on purpose for the test's reach: "west" fits easily, while the input can also supply
  // names longer than the buffer.
  char cluster[16];
  fs::TicketAndKey ticket;
  for (int i = 0;
       store.GetTicketAndKeyEntry(fs::ServerKey, i, cluster, sizeof cluster, &ticket) == 0; ++i) {
    VESK_ASSERT(store.GetTicketAndKeyForCluster(fs::ServerKey, cluster, &ticket) == 0);
  }
}

// A key may come out of the store only if the whole file was accepted, and then it must have the
// full size; a file that fails must leave no key behind.
void ExamineKeyFile(Input& input) {
  const MemoryFile file(FileText(input));
  fs::KeyStore store;
  const int err = store.SetKeyFile(fs::ServerKey, file.path());
  fs::Key key;
  if (store.GetKey(fs::ServerKey, &key) != 0) return;
  VESK_ASSERT(err == 0 && key.key().size() == standin::kKeySize);
}

Seed TicketOf(uint32_t uid) {
  fs::TicketDescriptor descriptor;
  descriptor.set_keytype(fs::ServerKey);
  fs::Ticket ticket;
  *ticket.mutable_usercreds() = standin::User(uid, {1, 2}, "name");
  ticket.set_expirytime(kExpiry);
  ticket.set_creationtimesec(1);
  ticket.set_maxrenewaldurationsec(kExpiry);
  ticket.set_isexternal(true);
  // A descriptor that holds just a key type is a few bytes long, so its size fits in one char.
  // Adding that char to the string puts it in front as a single length byte.
  const char descriptorSize = static_cast<char>(descriptor.ByteSizeLong());
  return Seed()
      .Byte(kTicket)
      .Text(descriptorSize + descriptor.SerializeAsString())
      .Byte(/*isForged=*/false)
      .Text(ticket.SerializeAsString());
}

}  // namespace

// The records are stored here unencoded, because FileText encodes every second text when the input
// is examined. The second ticket belongs to the blacklisted user, so that case is covered from the
// start.
std::vector<Seed> Seeds() {
  fs::TicketAndKey held;
  held.set_encryptedticket("sealed");
  held.mutable_userkey()->set_key(std::string(standin::kKeySize, 'u'));
  held.set_expirytime(kExpiry);
  const std::string record = held.SerializeAsString();
  const Seed lines = Seed().Text("# comment\nwest ").Text(record).Text("\r\neast\t").Text(record);
  return {TicketOf(1), TicketOf(kBlacklistedUid), Seed().Byte(kTicketFile).Byte(false).Then(lines),
          Seed().Byte(kKeyFile).Text("# comment\n").Text(held.userkey().SerializeAsString())};
}

void Examine(Input& input) {
  // Built before the choice, although only ExamineTicket receives it: the Security instance it
  // sets up is shared by the whole process, including the code that encodes and loads files.
  static const Installation installation;
  switch (input.Choice(kSubjects)) {
    case kTicket:
      return ExamineTicket(input, installation);
    case kTicketFile:
      return ExamineTicketFile(input);
    case kKeyFile:
      return ExamineKeyFile(input);
  }
}

}  // namespace vesk::fuzz
