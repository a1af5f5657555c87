/*
 * Decides which uid and groups a request carries. The process has one published identity, first
 * read from the system and perhaps replaced by a ticket's; a thread may hold a record of its own,
 * which takes precedence while its uid differs from the process's. ImpersonatedUser() makes that
 * choice, and FillCredentials() writes the result into the message. A user given by name bypasses
 * both. Process records are shared and read without a lock, while a thread's record is reached
 * only through its thread-local store.
 */
#include "fs/client/fileclient/cc/core/identity.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "fs/common/base/assert.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/thread_local_store.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"

namespace vesk::fs {
namespace {

// Marks a user whose groups are not known; SetOwner() then leaves the gid out of the message.
constexpr gid_t kUnknownGid = -1;

// Servers take the first group for the primary one.
void IncludeEffectiveGid(std::vector<gid_t>* gids) {
  const gid_t egid = getegid();
  for (const gid_t gid : *gids) TRACE_DEBUG(Client, "Added gid %lld", gid);
  if (std::find(gids->begin(), gids->end(), egid) != gids->end()) {
    TRACE_DEBUG(Client, "effective gid %lld found in the group list", egid);
    return;
  }
  TRACE_DEBUG(Client, "effective gid not found - adding");
  gids->push_back(egid);
  // With groups 10 and 20 and an effective gid of 30, the list becomes 30, 20, 10.
  std::swap(gids->front(), gids->back());
}

// False when the supplementary groups cannot be had; the rest is filled in even then.
bool ReadSystemIdentity(UserInfo* user) {
  user->uid = getuid();
  user->gid = getgid();
  int count = getgroups(0, nullptr);
  if (count >= 0) {
    TRACE_DEBUG(Client, "InitCreds: number of groups = %lld", count);
    // The spare element keeps the second call from passing a size of 0, which would only ask for
    // the count again. With three groups, four elements are offered and the list is cut to three
    // below.
    user->gids.resize(count + 1);
    count = getgroups(count + 1, user->gids.data());
  }
  if (count < 0) {
    TRACE_ERROR(Client, "Failed to get group information %s(%lld)", STRERROR(errno), errno);
  }
  // After a failure the count is -1, so the list becomes empty and then receives the effective gid
  // alone.
  user->gids.resize(std::max(count, 0));
  TRACE_DEBUG(Client, "InitCreds: default user ID = %llu", geteuid());
  IncludeEffectiveGid(&user->gids);
  return count >= 0;
}

// Every request reads the process's identity and hardly anything changes it, so readers take no
// lock and the few records that were ever published are kept.
class ProcessUser {
 public:
  enum class Source { kSystem, kTicket };

  static ProcessUser& Instance() {
    // Never destroyed, so that references from Get() hold during exit too.
    static auto& instance = *new ProcessUser;
    return instance;
  }

  const UserInfo& Get() const { return *current_.load(std::memory_order_acquire); }

  void Publish(UserInfo user, Source source) {
    const std::lock_guard lock(mutex_);
    // Once a ticket has supplied the identity, a later reading of the system must not undo it;
    // another ticket may replace it.
    if (source_ == Source::kTicket && source == Source::kSystem) return;
    source_ = source;
    // An identity seen before is reused, so that switching back and forth adds no records.
    const auto known = std::find(published_.begin(), published_.end(), user);
    // A deque does not move its elements when it grows at the end, which keeps the references
    // handed out by Get() valid. The release store pairs with the acquire load there, so a reader
    // sees a complete record.
    current_.store(known != published_.end() ? &*known : &published_.emplace_back(std::move(user)),
                   std::memory_order_release);
  }

 private:
  ProcessUser() {
    UserInfo user;
    ReadSystemIdentity(&user);
    // Publishes even after a failed reading, so that Get() never finds a null pointer.
    Publish(std::move(user), Source::kSystem);
  }

  std::atomic<const UserInfo*> current_ = nullptr;
  std::mutex mutex_;  // Guards the rest.
  std::deque<UserInfo> published_;
  Source source_ = Source::kSystem;
};

// Not a thread_local object: that would be destroyed before a host's exit handlers close files.
ThreadLocalStore& ThreadStore() {
  static auto& store =
      *new ThreadLocalStore([](void* block) { std::destroy_at(static_cast<UserInfo*>(block)); });
  return store;
}

UserInfo* ThreadUser() { return static_cast<UserInfo*>(ThreadStore().getLocalStore()); }

UserInfo& ThreadUserOrNew() {
  if (UserInfo* user = ThreadUser()) return *user;
  void* thrdMem = ThreadStore().createLocalStore(sizeof(UserInfo));
  VESK_ASSERT(thrdMem != nullptr);
  // The store gives raw memory, so the record is constructed in place; the store's callback
  // destroys it.
  return *new (thrdMem) UserInfo;
}

// A thread that has taken on the process's uid gets the process's groups with it.
const UserInfo* ImpersonatedUser(const UserInfo& process) {
  const UserInfo* user = ThreadUser();
  return user != nullptr && user->uid != process.uid ? user : nullptr;
}

const UserInfo& ActingUser() {
  // Read once, so that the comparison and the fallback use the same record even if another thread
  // publishes a new one meanwhile.
  const UserInfo& process = ProcessIdentity();
  const UserInfo* other = ImpersonatedUser(process);
  return other != nullptr ? *other : process;
}

void SetOwner(const UserInfo& user, SetattrMsg* sattr) {
  sattr->set_uid(user.uid);
  if (user.gid != kUnknownGid) sattr->set_gid(user.gid);
}

void FillCredentials(const UserInfo& user, CredentialsMsg* creds, SetattrMsg* sattr) {
  creds->Clear();
  creds->set_uid(user.uid);
  creds->mutable_gids()->Add(user.gids.begin(), user.gids.end());
  if (sattr != nullptr) SetOwner(user, sattr);
}

}  // namespace

const UserInfo& ProcessIdentity() { return ProcessUser::Instance().Get(); }

int InitCreds() {
  UserInfo user;
  if (!ReadSystemIdentity(&user)) return -1;
  ProcessUser::Instance().Publish(std::move(user), ProcessUser::Source::kSystem);
  return 0;
}

void AdoptTicketIdentity(const CredentialsMsg& userCreds) {
  // Starts from a copy of the current identity, so that its groups stay when the ticket names
  // none.
  UserInfo user = ProcessIdentity();
  user.uid = userCreds.uid();
  if (userCreds.gids().empty()) {
    TRACE_ERROR(Client, "Failed to get groups Info Info %s(%lld)", STRERROR(errno), errno);
  } else {
    user.gid = userCreds.gids(0);
    user.gids.assign(userCreds.gids().begin(), userCreds.gids().end());
  }
  TRACE_DEBUG(Client, "Default uid set to secure uid = %llu", user.uid);
  ProcessUser::Instance().Publish(std::move(user), ProcessUser::Source::kTicket);
}

void SetThreadLocalUserInfo(uid_t userID, std::span<const gid_t> groups) {
  UserInfo& user = ThreadUserOrNew();
  user.uid = userID;
  user.gid = groups.empty() ? ProcessIdentity().gid : groups.front();
  // The groups must not lie in this thread's own record, since assign() would overwrite what it
  // reads.
  user.gids.assign(groups.begin(), groups.end());
  TRACE_DEBUG(
      Client,
      "SetThreadLocalUserInfo: set user ID to %lld, group ID[0] to %lld in thread memory at %p",
      user.uid, user.gid, &user);
}

void SetThreadLocalDefaultUserInfo() {
  const UserInfo& process = ProcessIdentity();
  TRACE_DEBUG(Client, "SetThreadLocalDefaultUserInfo: setting default user ID of %lld",
              process.uid);
  SetThreadLocalUserInfo(process.uid, process.gids);
}

void SetThreadLocalUserWithoutGroups(uid_t userID) {
  SetThreadLocalUserInfo(userID, {});
  // The call above has made the record, so the pointer is not null; the process's gid that it
  // filled in is replaced here.
  ThreadUser()->gid = kUnknownGid;
}

std::optional<UserInfo> SaveThreadLocalUserInfo() {
  const UserInfo* user = ThreadUser();
  if (user == nullptr) return std::nullopt;
  return *user;
}

void RestoreThreadLocalUserInfo(std::optional<UserInfo> saved) {
  if (saved) {
    ThreadUserOrNew() = std::move(*saved);
  } else {
    // The thread had no record when it was saved; without one, the process's identity applies
    // again.
    ThreadStore().deleteLocalStore();
  }
}

ScopedUserInfo::ScopedUserInfo(const CredentialsMsg& creds) : switched_(!IsActingAs(creds)) {
  if (!switched_) return;
  // Saved before the next call overwrites the same record. Scopes may nest if they end in reverse
  // order, on the thread that began them.
  saved_ = SaveThreadLocalUserInfo();
  SetThreadLocalUserInfo(creds.uid(),
                         {creds.gids().data(), static_cast<size_t>(creds.gids_size())});
}

ScopedUserInfo::~ScopedUserInfo() {
  if (switched_) RestoreThreadLocalUserInfo(std::move(saved_));
}

uid_t ActingUid() { return ActingUser().uid; }

bool IsActingAs(const CredentialsMsg& creds) {
  const UserInfo& user = ActingUser();
  // The order of the groups counts: 10, 20 does not match 20, 10, since the first is the primary
  // one.
  return user.uid == creds.uid() &&
         std::equal(user.gids.begin(), user.gids.end(), creds.gids().begin(), creds.gids().end());
}

void AddCredentials(CredentialsMsg* creds, SetattrMsg* sattr) {
  const UserInfo& process = ProcessIdentity();
  const UserInfo* other = ImpersonatedUser(process);
  if (other != nullptr) {
    TRACE_DEBUG(Client,
                "AddCredentials: Setting user ID as %lld and group ID as %lld in credentials from "
                "thread storage at %p in thread %lld",
                other->uid, other->gid, other, pthread_self());
  }
  FillCredentials(other != nullptr ? *other : process, creds, sattr);
}

int AddCredentials(CredentialsMsg* creds, const char* userName, SetattrMsg* sattr) {
  if (userName == nullptr) {
    AddCredentials(creds, sattr);
    return 0;
  }
  TRACE_DEBUG(Client, "AddCredentials: entered with user name %s", userName);
  const std::optional<UserInfo> user = FindUser(userName);
  if (!user) {
    // Drops whatever identity the message held before; sattr stays as it was.
    creds->Clear();
    return -1;
  }
  TRACE_DEBUG(Client, "AddCredentials: Setting user %s ID as %lld in credentials", userName,
              user->uid);
  FillCredentials(*user, creds, sattr);
  return 0;
}

void SetProcessOwner(SetattrMsg* sattr) { SetOwner(ProcessIdentity(), sattr); }

}  // namespace vesk::fs
