#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <string>

namespace vesk::fs {

enum ClusterConfKeyType : int {
  SecurityKey,       // "secure"
  VizeHttpsPortKey,  // "vizeHttpsPort"
  UseKerberoseKey,   // "kerberosEnable"
  VizePrincipalKey,  // "vizePrincipal"
  OpMaxKeyType,
};

// The security options of each cluster, from its line in the clusters file or from Java. Option
// names and booleans ignore case; cluster names do not. The first value set for an option stays.
// Reads fail until the options count as parsed, which SetClusterOption also brings about.
// Thread-safe; takes `security_mtx`. Errors are positive, and are printed too.
class VeskClusterOptions {
 public:
  static constexpr int MAX_PORT_NO = 65535;

  // EINVAL: a null argument, an unknown option, a bad value, or a value other than the one set.
  [[nodiscard]] int SetClusterOption(const char* clusterName, const char* key, const char* value);
  // Copies the value, or the default, with its terminating zero. ENOMEM when `n` is too small.
  [[nodiscard]] int GetClusterOption(const char* clusterName, const char* key, char* value,
                                     int n) const;
  [[nodiscard]] int GetVizePrincipal(const char* clusterName, char* value, int n) const;

  // These give false or -1 for a null name, and while the options are not parsed.
  bool IsSecurityEnabled(const char* clusterName) const;
  bool IsUseKerberoseEnabled(const char* clusterName) const;
  int GetVizeHttpsPort(const char* clusterName) const;
  int GetIntValue(const char* clusterName, int key) const;

  bool IsParsingDone() const { return isParsingDone_; }
  void SetParsingDone() { isParsingDone_ = true; }

  // The number that `value` stands for (0 or 1 for a boolean), or -1.
  static int ConvertValueToInt(int key, const char* value);
  static bool IsValidValue(int key, const char* value);

 private:
  // The caller of these two holds `security_mtx`.
  const std::string* GetRecord(const char* clusterName, int key) const;
  int Store(const char* clusterName, ClusterConfKeyType option, const char* key, const char* value);

  // For each option, the values by cluster name.
  std::array<std::map<std::string, std::string, std::less<>>, OpMaxKeyType> optionInfo_;
  std::atomic<bool> isParsingDone_ = false;
};

// Sets the process's option from "key=value", overwriting the first '=' of `opt` with a zero.
// EINVAL when there is none, and as SetClusterOption.
[[nodiscard]] int ParseClusterOptions(const char* clusterName, char* opt);

// Lets the process's options be read although none was set.
void SetClusterConfParsingDone();

}  // namespace vesk::fs
