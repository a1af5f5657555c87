#include "fs/common/security/cluster_options.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"
#include "fs/common/security/security_mutex.h"

namespace vesk::fs {
namespace {

enum ClusterConfValueType { boolType, intType, strType };

struct ClusterConfEntryType {
  ClusterConfKeyType key;
  ClusterConfValueType type;
  const char* name;
  const char* defaultValue;
};

// Indexed by key.
constexpr ClusterConfEntryType ClusterOptionTable[OpMaxKeyType] = {
    {SecurityKey, boolType, "secure", "false"},
    {VizeHttpsPortKey, intType, "vizeHttpsPort", "7443"},
    {UseKerberoseKey, boolType, "kerberosEnable", "false"},
    {VizePrincipalKey, strType, "vizePrincipal", ""},
};

constexpr int kNoNumber = -1;

bool IsOptionKey(int key) { return key >= 0 && key < OpMaxKeyType; }

bool EqualIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

const ClusterConfEntryType* FindOption(const char* name) {
  for (const ClusterConfEntryType& option : ClusterOptionTable) {
    if (EqualIgnoringCase(option.name, name)) return &option;
  }
  return nullptr;
}

int ParseBool(const char* text) {
  if (EqualIgnoringCase(text, "true")) return 1;
  return EqualIgnoringCase(text, "false") ? 0 : kNoNumber;
}

// Lenient on purpose, since a refused option makes the whole cluster line unusable: whatever
// follows the digits is ignored, and no digits at all are port 0.
int ParsePort(const char* text) {
  const auto port = static_cast<uint32_t>(std::strtol(text, nullptr, /*base=*/10));
  return port <= VeskClusterOptions::MAX_PORT_NO ? static_cast<int>(port) : kNoNumber;
}

int RejectNullArgument() {
  SecurityError("Invalid Option. Either clusterName or key or value is NULL\n");
  return EINVAL;
}

int RejectOption(const char* clusterName, const char* key, const char* value) {
  SecurityError("Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
  return EINVAL;
}

bool CheckClusterName(const char* operation, const char* clusterName) {
  if (clusterName == nullptr) SecurityError("%s Error: clusterName is NULL\n", operation);
  return clusterName != nullptr;
}

bool CheckParsed(const char* operation, bool isParsingDone) {
  if (!isParsingDone) SecurityError("Error: %s called without parsing Conf file\n", operation);
  return isParsingDone;
}

}  // namespace

int VeskClusterOptions::SetClusterOption(const char* clusterName, const char* key,
                                         const char* value) {
  if (clusterName == nullptr || key == nullptr || value == nullptr) return RejectNullArgument();
  SetParsingDone();
  SecurityDebug("Inside SetClusterOption, key:%s value:%s cluster:%s\n", key, value, clusterName);
  const ClusterConfEntryType* option = FindOption(key);
  if (option == nullptr) return RejectOption(clusterName, key, value);

  std::lock_guard lock(security_mtx);
  const std::string* stored = GetRecord(clusterName, option->key);
  if (stored == nullptr) return Store(clusterName, option->key, key, value);
  if (!EqualIgnoringCase(stored->c_str(), value)) {
    SecurityError("Invalid Option, record already found, cannot override %s=%s for cluster: %s\n",
                  key, value, clusterName);
    return EINVAL;
  }
  SecurityInfo("Success: record found, the value already set is the same\n");
  return 0;
}

int VeskClusterOptions::Store(const char* clusterName, ClusterConfKeyType option, const char* key,
                              const char* value) {
  if (!IsValidValue(option, value)) return RejectOption(clusterName, key, value);
  try {
    optionInfo_[option].emplace(clusterName, value);
  } catch (const std::bad_alloc&) {
    SecurityError("Not enough memory\n");
    return ENOMEM;
  }
  SecurityDebug("Success SetClusterOption, key:%s value:%s cluster:%s\n\n", key, value,
                clusterName);
  return 0;
}

int VeskClusterOptions::GetClusterOption(const char* clusterName, const char* key, char* value,
                                         int n) const {
  if (clusterName == nullptr || key == nullptr || value == nullptr) return RejectNullArgument();
  if (!CheckParsed("GetClusterOption", IsParsingDone())) return EINVAL;
  SecurityDebug("Dorvi:Inside GetClusterOption, cluster:%s, key:%s\n", clusterName, key);
  const ClusterConfEntryType* option = FindOption(key);
  if (option == nullptr) {
    SecurityError("Invalid Key, cluster:%s, key:%s\n", clusterName, key);
    return EINVAL;
  }

  std::lock_guard lock(security_mtx);
  const std::string* stored = GetRecord(clusterName, option->key);
  if (stored == nullptr) {
    SecurityDebug("GetClusterOption: No value set, returning defaultValue\n\n");
  }
  const char* text = stored != nullptr ? stored->c_str() : option->defaultValue;
  const size_t required = std::strlen(text) + 1;
  if (std::cmp_less(n, required)) {
    SecurityError("The size of buffer provided = %d is less than required = %zu\n", n, required);
    return ENOMEM;
  }
  std::memcpy(value, text, required);
  SecurityDebug("GetClusterOption: Success, value=%s\n\n", value);
  return 0;
}

int VeskClusterOptions::GetVizePrincipal(const char* clusterName, char* value, int n) const {
  return GetClusterOption(clusterName, ClusterOptionTable[VizePrincipalKey].name, value, n);
}

bool VeskClusterOptions::IsSecurityEnabled(const char* clusterName) const {
  return CheckClusterName("IsSecurityEnabled", clusterName) &&
         GetIntValue(clusterName, SecurityKey) == 1;
}

bool VeskClusterOptions::IsUseKerberoseEnabled(const char* clusterName) const {
  return CheckClusterName("IsUseKerberoseEnabled", clusterName) &&
         GetIntValue(clusterName, UseKerberoseKey) == 1;
}

int VeskClusterOptions::GetVizeHttpsPort(const char* clusterName) const {
  if (!CheckClusterName("GetVizeHttpsPort", clusterName)) return kNoNumber;
  return GetIntValue(clusterName, VizeHttpsPortKey);
}

int VeskClusterOptions::GetIntValue(const char* clusterName, int key) const {
  if (!CheckClusterName("GetIntValue", clusterName) ||
      !CheckParsed("GetIntValue", IsParsingDone()) || !IsOptionKey(key)) {
    return kNoNumber;
  }
  std::lock_guard lock(security_mtx);
  const std::string* stored = GetRecord(clusterName, key);
  return ConvertValueToInt(
      key, stored != nullptr ? stored->c_str() : ClusterOptionTable[key].defaultValue);
}

const std::string* VeskClusterOptions::GetRecord(const char* clusterName, int key) const {
  SecurityDebug("Inside GetRecord, cluster:%s, key:%d\n", clusterName, key);
  const auto found = optionInfo_[key].find(clusterName);
  if (found == optionInfo_[key].end()) {
    SecurityDebug("Couldn't find a record for cluster:%s, key:%d\n", clusterName, key);
    return nullptr;
  }
  SecurityDebug("Success: Found a record for cluster:%s, key:%d\n", clusterName, key);
  return &found->second;
}

int VeskClusterOptions::ConvertValueToInt(int key, const char* value) {
  if (!IsOptionKey(key) || value == nullptr) return kNoNumber;
  switch (ClusterOptionTable[key].type) {
    case boolType:
      return ParseBool(value);
    case intType:
      return ParsePort(value);
    case strType:
      break;
  }
  return kNoNumber;
}

bool VeskClusterOptions::IsValidValue(int key, const char* value) {
  if (!IsOptionKey(key) || value == nullptr) return false;
  return ClusterOptionTable[key].type == strType || ConvertValueToInt(key, value) != kNoNumber;
}

int ParseClusterOptions(const char* clusterName, char* opt) {
  if (clusterName == nullptr || opt == nullptr) {
    SecurityError("Invalid Option. Either clusterName or Option is NULL\n");
    return EINVAL;
  }
  char* equals = std::strchr(opt, '=');
  if (equals == nullptr) {
    SecurityError("Invalid Option: %s for cluster: %s\n", opt, clusterName);
    return EINVAL;
  }
  *equals = '\0';
  return Security::GetSecurityInstance()->SetClusterOption(clusterName, opt, equals + 1);
}

void SetClusterConfParsingDone() { Security::GetSecurityInstance()->SetParsingDone(); }

}  // namespace vesk::fs
