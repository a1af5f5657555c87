/*
 * Builds paths under a root that is looked up in the environment at each call.
 */
#include "fs/common/base/install_dir.h"

#include <cstdlib>

namespace vesk::fs {

std::string InstallDir() {
  const char* dir = std::getenv(kInstallDirVariable);
  return dir != nullptr ? dir : "/opt/vesk";
}

std::string InstallPath(std::string_view relative) {
  std::string path = InstallDir();
  // With "x", both "/a" and "/a/" give "/a/x".
  if (!path.ends_with('/')) path += '/';
  return path.append(relative);
}

}  // namespace vesk::fs
