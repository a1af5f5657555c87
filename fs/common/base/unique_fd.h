#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace vesk::fs {

// Owns a file descriptor. A negative one means none, so the result of open() can go straight in.
class UniqueFd {
 public:
  constexpr UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Owns a stdio stream.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace vesk::fs
