/*
 * Writes a client's configuration as plain files below a home directory: the cluster list for
 * everyone to read, and the tickets for the owner alone. Each time tickets are written, the codec
 * key file is written with them from the same key, so that the two match. One ticket writer serves
 * users and servers, which differ only in the path and the type of key asked for.
 */
#include "standin/installation.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "standin/cluster.h"
#include "standin/envelope.h"

namespace vesk::standin {
namespace {

using std::filesystem::path;
using std::filesystem::perms;

constexpr perms kPrivate = perms::owner_read | perms::owner_write;
constexpr perms kPublic = kPrivate | perms::group_read | perms::others_read;

// One for the process, because a client keeps the first codec key that it reads.
const std::string& CodecKey() {
  static const std::string key = RandomKey();
  return key;
}

void WriteFile(const path& file, const std::string& contents, perms permissions) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream stream(file);
  // The file is still empty here, so the tickets are never on disk under the wider permissions
  // that the umask may give a new file.
  std::filesystem::permissions(file, permissions);
  // Without the flush, a full disk might show only when the destructor closes the stream, which
  // reports nothing.
  if (!(stream << contents << std::flush)) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

void WriteTickets(const path& home, const path& file, const std::vector<const Cluster*>& clusters,
                  const fs::CredentialsMsg& user, fs::ServerKeyType type) {
  std::string lines;
  for (const Cluster* cluster : clusters) {
    if (!cluster->secure()) continue;
    const fs::TicketAndKey ticket = cluster->authority().Issue(user, type);
    lines += cluster->name() + " " + FileEntry(CodecKey(), ticket) + "\n";
  }
  WriteFile(home / "conf/keyfile-codec.key", CodecKeyText(CodecKey()), kPublic);
  WriteFile(file, lines, kPrivate);
}

}  // namespace

path UserTicketPath(const path& home) { return home / "ticket"; }

void WriteInstallation(const path& home, const std::vector<const Cluster*>& clusters,
                       const fs::CredentialsMsg& user) {
  std::string lines;
  for (const Cluster* cluster : clusters) lines += cluster->ConfigLine() + "\n";
  WriteFile(home / "conf/vesk-clusters.conf", lines, kPublic);
  if (std::ranges::any_of(clusters, &Cluster::secure)) {
    WriteTickets(home, UserTicketPath(home), clusters, user, fs::ServerKey);
  }
}

void WriteServerTickets(const path& home, const std::vector<const Cluster*>& clusters,
                        const fs::CredentialsMsg& user) {
  WriteTickets(home, home / "conf/veskserverticket", clusters, user, fs::VizeKey);
}

}  // namespace vesk::standin
