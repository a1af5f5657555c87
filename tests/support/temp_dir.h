#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vesk::test {

// The whole of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A new, empty directory that is removed with all it holds.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string Path(std::string_view relative) const;

  // Creates or replaces a file, and the directories above it. Returns its full path.
  std::string Write(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
  std::string Read(std::string_view relative) const { return ReadFile(Path(relative)); }

 private:
  std::string path_;
};

// Sets an environment variable, or unsets it for nullopt, and puts the old value back. The
// environment has no lock: make one before the threads that read it start.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A temporary directory with an empty conf/, which VESK_HOME names while this object lives.
class TempInstallDir : public TempDir {
 public:
  TempInstallDir();

 private:
  ScopedEnv home_;
};

}  // namespace vesk::test
