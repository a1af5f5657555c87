#pragma once

#include <string>
#include <string_view>

namespace vesk::fs {

inline constexpr char kInstallDirVariable[] = "VESK_HOME";

// The installation directory: VESK_HOME as it is now, or "/opt/vesk" when that is not set.
std::string InstallDir();

// The path of `relative`, such as "conf/daemon.conf", in the installation directory.
std::string InstallPath(std::string_view relative);

}  // namespace vesk::fs
