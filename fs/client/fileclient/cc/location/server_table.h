#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::fs {

class RpcBinding;
class Server;

// A file server. Both pointers stay valid as long as the table that it came from.
struct FServer {
  RpcBinding* binding = nullptr;
  const char* hostname = nullptr;  // Null until some container record names the server.
};

// The file servers that one cache has met, under indexes that never change. Not thread-safe.
class ServerTable {
 public:
  // The index of an FServer without a binding.
  static constexpr int kNoServer = 0;

  const FServer& operator[](int index) const { return serverTab_[index]; }

  // The index of `binding`, or kNoServer.
  int Find(RpcBinding* binding) const;
  // The same, but adds a server that is new. A host name in `server` replaces the known one.
  int AddServer(RpcBinding* binding, const Server& server);

 private:
  // Bindings are shared between caches, so the index that one remembers may be another table's.
  bool Holds(size_t index, const RpcBinding* binding) const;

  std::vector<FServer> serverTab_{FServer{}};
  // Finds a server whose binding remembers another table's index, or none, without a search.
  std::unordered_map<const RpcBinding*, int> indexOf_;
  // Only grows: a caller may still be reading a name that its server no longer has.
  std::set<std::string> hostnames_;
};

}  // namespace vesk::fs
