// The clusters file: whatever it holds, an accepted line has usable hosts and readable options.

#include <netdb.h>

#include <cerrno>

#include "fs/common/config/cluster_conf.h"
#include "fs/common/security/security.h"
#include "tests/fuzz/fuzzer.h"

// Takes the place of the system's resolver, so that no name leaves the process. It knows the names
// that begin with 'v', and finds the first buffer too small for them.
extern "C" int gethostbyname_r(const char* name, hostent* storage, char* /*buffer*/, size_t size,
                               hostent** result, int* /*reason*/) {
  constexpr size_t kNeededSize = 2000;
  static char address[] = {127, 0, 0, 2};
  static char* addresses[] = {address, nullptr};
  *result = nullptr;
  if (name[0] != 'v') return 0;
  if (size < kNeededSize) return ERANGE;
  *storage = {nullptr, nullptr, AF_INET, sizeof address, addresses};
  *result = storage;
  return 0;
}

namespace vesk::fuzz {
namespace {

using fs::ClusterConfEntry;

void CheckEntry(const ClusterConfEntry& entry) {
  const std::vector<fs::VIZEHost>& hosts = entry.GetVIZEHosts();
  VESK_ASSERT(!hosts.empty() && hosts.size() <= ClusterConfEntry::MaxVIZEHosts);
  for (const fs::VIZEHost& host : hosts) {
    VESK_ASSERT(host.GetOneIP() != 0 && host.ContainsIP(host.GetOneIP()) && host.GetPort() != 0);
  }

  const fs::Security& security = *fs::Security::GetSecurityInstance();
  const char* name = entry.GetClusterName();
  VESK_ASSERT(security.GetVizeHttpsPort(name) <= fs::VeskClusterOptions::MAX_PORT_NO);
  security.IsSecurityEnabled(name);
  security.IsKerberosEnabled(name);
  char principal[16];
  const int err = security.GetVizePrincipal(name, principal, sizeof principal);
  VESK_ASSERT(err != 0 || std::string_view(principal).size() < sizeof principal);
}

}  // namespace

std::vector<Seed> Seeds() {
  return {Seed().Rest("# comment\nwest vize1:7222 127.0.0.2:7222;127.0.0.3;vize2,127.0.0.4:1\n"),
          Seed().Rest("east secure=true kerberosEnable=false vizeHttpsPort=7443 "
                      "vizePrincipal=vize/east@REALM unknown vize\n  # comment\n")};
}

void Examine(Input& input) {
  const MemoryFile file(input.Rest());
  fs::ClusterConfParser parser(file.path());
  while (const ClusterConfEntry* entry = parser.GetNextEntry()) CheckEntry(*entry);
  if (const char* first = parser.GetDefaultClusterName()) {
    VESK_ASSERT(parser.FindEntry(std::string(first).c_str()) != nullptr);
  }

  // As the C API reads it.
  const fs::UniqueFile stream(std::fopen(file.path(), "re"));
  constexpr auto kComments = ClusterConfEntry::Comments::kAfterLeadingSpaces;
  while (const auto entry = ClusterConfEntry::ReadNext(stream.get(), kComments)) CheckEntry(*entry);
}

}  // namespace vesk::fuzz
