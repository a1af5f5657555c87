// The files that a client needs to find and enter stand-in clusters. Each function replaces what
// it wrote before, and throws when it cannot write.
#pragma once

#include <filesystem>
#include <vector>

#include "standin/authority.h"

namespace vesk::standin {

class Cluster;

// Where the user's tickets go: the value for VESK_TICKETFILE_LOCATION.
std::filesystem::path UserTicketPath(const std::filesystem::path& home);

// Makes `home` a value for VESK_HOME: the clusters file, in which the first cluster is the default,
// and for secure clusters the codec key and the tickets of `user`.
void WriteInstallation(const std::filesystem::path& home,
                       const std::vector<const Cluster*>& clusters,
                       const fs::CredentialsMsg& user = ThisUser());

// Adds conf/veskserverticket, with which a node may ask the VIZEs for the server key.
void WriteServerTickets(const std::filesystem::path& home,
                        const std::vector<const Cluster*>& clusters,
                        const fs::CredentialsMsg& user = ThisUser());

}  // namespace vesk::standin
