/*
 * Builds the cluster in its constructor: file servers first, each entered in locations_, then the
 * root volume, then the VIZEs. The servers share one script, one log and one model through
 * pointers and references into the Cluster, so the destructor stops all of them before any member
 * goes away. Serve and FailOver act on file servers, not on VIZEs.
 */
#include "standin/cluster.h"

#include "standin/file_service.h"
#include "standin/table_service.h"
#include "standin/tree.h"
#include "standin/vize_service.h"

namespace vesk::standin {

Cluster::Cluster(ClusterOptions options)
    : options_(std::move(options)),
      tree_(std::make_unique<Tree>(locations_)),
      files_(*tree_),
      tables_(*tree_, options_.secure) {
  // From here on options_ is read, as `options` has been moved from.
  for (int i = 0; i < options_.servers; ++i) StartFileServer(i);
  files_.MakeVolume(kRootVolume);
  files_.SetAttr("/", options_.layout);
  for (int i = 0; i < options_.vizes; ++i) StartVize(i);
}

Cluster::~Cluster() {
  // A rule's action on one server may still be using another.
  for (auto* group : {&servers_, &vizes_}) {
    for (const auto& server : *group) server->StopForGood();
  }
}

// An insecure cluster gives its servers no authority. The port keeps its default unless the caller
// sets one.
ServerOptions Cluster::OptionsFor(int id, uint32_t address) {
  return {.addresses = {address},
          .authority = options_.secure ? &authority_ : nullptr,
          .id = id,
          .script = &script_,
          .log = &log_};
}

void Cluster::StartFileServer(int id) {
  ServerOptions options = OptionsFor(id, Loopback(id + 1));
  if (id == 0) options.port = options_.first_server_port;
  FrameServer& server = *servers_.emplace_back(std::make_unique<FrameServer>(options));
  const std::string hostname = "node" + std::to_string(id);
  // This follows the server's construction, because the address and port are asked of the server
  // itself. Server 1 is entered as node1 at /data/rack1/node1.
  locations_.AddServer({server.addresses(), server.port(), hostname,
                        "/data/rack" + std::to_string(id) + "/" + hostname});
  ServeNamespace(server, *this);
  ServeVolumes(server, *this);
  ServeStores(server, *this);
  ServeFileData(server, *this);
  ServeTableReads(server, tables_.store());
  ServeTableWrites(server, tables_.store());
  ServeTableAdministration(server, tables_.store());
}

void Cluster::StartVize(int id) {
  // The VIZEs share the address of file server 0, so they differ by port.
  vizes_.push_back(std::make_unique<FrameServer>(OptionsFor(id, Loopback(1))));
  ServeVize(*vizes_.back(), locations_, authority_);
}

uint32_t Cluster::root_container() const {
  return locations_.FindVolume(kRootVolume).value().root_container;
}

void Cluster::Serve(const Procedures& procedures, const Handler& handler) {
  for (const auto& server : servers_) server->Serve(procedures, handler);
}

void Cluster::FailOver(int server) {
  // The locations change first, so that a client which loses its connection and asks again finds
  // the new masters.
  locations_.DropServer(server);
  servers_.at(server)->Stop();
}

std::vector<std::string> Cluster::violations() const {
  std::vector<std::string> all = tables_.violations();
  for (auto* group : {&servers_, &vizes_}) {
    for (const auto& server : *group) {
      for (std::string& violation : server->violations()) all.push_back(std::move(violation));
    }
  }
  return all;
}

std::string Cluster::ConfigLine() const {
  std::string line = options_.name + (options_.secure ? " secure=true" : " secure=false");
  for (const auto& vize : vizes_) {
    line += " " + DottedQuad(vize->address()) + ":" + std::to_string(vize->port());
  }
  return line;
}

}  // namespace vesk::standin
