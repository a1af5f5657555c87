// How the C functions fail: they set errno and return -1 or NULL.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace vesk::fs::libhdfs {

// Becomes whichever of the two a function returns.
struct Failure {
  template <class Result>
  requires std::is_pointer_v<Result> || std::is_signed_v<Result>
  operator Result() const {
    if constexpr (std::is_pointer_v<Result>) {
      return nullptr;
    } else {
      return -1;
    }
  }
};

// For when errno has been seen to.
inline constexpr Failure kFailed;

// `err` may have either sign, as the core's errors do.
inline Failure Fail(int err) {
  errno = std::abs(err);
  return kFailed;
}

// The result of a function that returns 0 or -1.
inline int ResultOf(int err) { return err == 0 ? 0 : Fail(err); }

// Writes `reason`, of at most 63 bytes, to standard error, also before the first connect.
Failure Refuse(const char* reason, int err = EINVAL);

// False, after Refuse(), unless the condition holds.
[[nodiscard]] inline bool Require(bool condition, const char* reason, int err = EINVAL) {
  if (!condition) Refuse(reason, err);
  return condition;
}

[[nodiscard]] inline bool RequireFs(const void* fs) { return Require(fs != nullptr, "NULL fs"); }

inline bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

[[nodiscard]] inline bool RequireFsAndPath(const void* fs, const char* path) {
  return RequireFs(fs) && Require(HasText(path), "NULL or Invalid path");
}

}  // namespace vesk::fs::libhdfs

// Ends the function-try-block of an exported function that allocates.
#define VESK_OR_ENOMEM                        \
  catch (const std::bad_alloc&) {             \
    return ::vesk::fs::libhdfs::Fail(ENOMEM); \
  }
