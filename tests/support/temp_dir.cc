/*
 * Gives tests files and environment variables that are undone by destructors: a directory is
 * removed with its contents, and a variable returns to its earlier value or to being unset.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "fs/common/base/assert.h"
#include "fs/common/base/install_dir.h"

namespace vesk::test {
namespace {

void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), /*overwrite=*/1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ostringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

TempDir::TempDir() : path_(std::filesystem::temp_directory_path() / "vesk-test-XXXXXX") {
  // mkdtemp replaces the X's in place, so path_ then holds the real name.
  VESK_ASSERT(mkdtemp(path_.data()) != nullptr);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view relative) const {
  return (path_ + '/').append(relative);
}

std::string TempDir::Write(std::string_view relative, std::string_view content, mode_t mode) const {
  const std::filesystem::path path = Path(relative);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  // The flush brings a failed write to light here, rather than unnoticed when the file closes.
  VESK_ASSERT(file << content << std::flush);
  VESK_ASSERT(chmod(path.c_str(), mode) == 0);
  return path;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer. A variable that was unset
  // leaves previous_ empty, and is unset again later.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  SetOrUnset(name_, value);
}

ScopedEnv::~ScopedEnv() { SetOrUnset(name_, previous_); }

// The base class has made the directory before home_ reads its path; on destruction the variable
// is restored before the directory goes.
TempInstallDir::TempInstallDir() : home_(fs::kInstallDirVariable, path()) {
  std::filesystem::create_directory(Path("conf"));
}

}  // namespace vesk::test
