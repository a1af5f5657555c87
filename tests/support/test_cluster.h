// A stand-in cluster that this process's client finds. Tests that use it link vesk_standin.
#pragma once

#include <utility>

#include "standin/cluster.h"
#include "standin/installation.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

// While it lives, VESK_HOME and VESK_TICKETFILE_LOCATION name a temporary installation in which it
// is the default cluster. Make it before the client starts.
class TestCluster : private TempInstallDir, public standin::Cluster {
 public:
  explicit TestCluster(standin::ClusterOptions options = {}) : Cluster(std::move(options)) {
    standin::WriteInstallation(path(), {this});
  }

  const TempDir& home() const { return *this; }

  // Lists a second cluster too.
  void InstallWith(const standin::Cluster& other) const {
    standin::WriteInstallation(path(), {this, &other});
  }

 private:
  ScopedEnv ticket_location_{"VESK_TICKETFILE_LOCATION", standin::UserTicketPath(path()).string()};
};

}  // namespace vesk::test
