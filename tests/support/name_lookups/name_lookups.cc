#include "tests/support/name_lookups/name_lookups.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>

#include <atomic>

namespace {

std::atomic<uint64_t> lookups = 0;
std::atomic<int> failure = 0;  // The error that lookups give instead of asking, or 0.

// The definition that ours hides: the C library's, or a sanitizer's in front of it.
template <typename Function>
Function* Hidden(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// The error that a lookup is to give now instead of asking, with nothing found, or 0.
template <typename Entry>
int ScriptedFailure(Entry** found) {
  const int err = failure;
  if (err != 0) *found = nullptr;
  return err;
}

}  // namespace

uint64_t vesk::test::SystemNameLookups() { return lookups; }

vesk::test::FailingNameLookups::FailingNameLookups(int err) { failure = err; }
vesk::test::FailingNameLookups::~FailingNameLookups() { failure = 0; }

// A program's own definitions take the place of the C library's, for shared libraries too.
extern "C" {

int getpwuid_r(uid_t uid, passwd* entry, char* buffer, size_t size, passwd** found) {
  static auto* const hidden = Hidden<decltype(getpwuid_r)>("getpwuid_r");
  ++lookups;
  if (const int err = ScriptedFailure(found)) return err;
  return hidden(uid, entry, buffer, size, found);
}

int getgrgid_r(gid_t gid, group* entry, char* buffer, size_t size, group** found) {
  static auto* const hidden = Hidden<decltype(getgrgid_r)>("getgrgid_r");
  ++lookups;
  if (const int err = ScriptedFailure(found)) return err;
  return hidden(gid, entry, buffer, size, found);
}
}
