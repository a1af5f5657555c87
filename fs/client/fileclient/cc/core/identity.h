// On whose behalf requests are made: a user named by the caller, else the user that the calling
// thread has taken on, else the process's. Any thread may call, also before start-up.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>

#include "fs/client/fileclient/cc/core/user_db.h"

namespace vesk::fs {

class CredentialsMsg;
class SetattrMsg;

// ---- The process

// The operating system's user, or the ticket's once a secure cluster is attached. The record never
// changes and is never freed; a new identity is a new record.
const UserInfo& ProcessIdentity();

// Reads the process identity from the operating system, unless a ticket has supplied it. 0 or -1.
[[nodiscard]] int InitCreds();

// Makes the user of a ticket the identity of the process, for every client.
void AdoptTicketIdentity(const CredentialsMsg& userCreds);

// ---- The calling thread. Whether it may act for the user is the caller's question to ask first:
// see VesClient::UserValidForOperation().

// Lasts until it is replaced or the thread ends. The first of `groups` is the primary one.
void SetThreadLocalUserInfo(uid_t userID, std::span<const gid_t> groups);
void SetThreadLocalDefaultUserInfo();
// For a user whose groups are not known: the server chooses the group of what the thread creates,
// where an empty list above gives it the process's.
void SetThreadLocalUserWithoutGroups(uid_t userID);

// The thread's identity, if it has one, for putting back later.
std::optional<UserInfo> SaveThreadLocalUserInfo();
void RestoreThreadLocalUserInfo(std::optional<UserInfo> saved);

// While it lives, the thread acts for the user of `creds`: how a buffer is sent as its author.
class ScopedUserInfo {
 public:
  explicit ScopedUserInfo(const CredentialsMsg& creds);
  ScopedUserInfo(const ScopedUserInfo&) = delete;
  ScopedUserInfo& operator=(const ScopedUserInfo&) = delete;
  ~ScopedUserInfo();

 private:
  bool switched_ = false;
  std::optional<UserInfo> saved_;
};

// The uid that the thread's requests carry.
uid_t ActingUid();

// Whether AddCredentials() would give the uid and groups of `creds`. Allocates nothing.
bool IsActingAs(const CredentialsMsg& creds);

// ---- Requests

// Replaces `creds` by the thread's identity, and makes that user the owner in `sattr` if given.
void AddCredentials(CredentialsMsg* creds, SetattrMsg* sattr = nullptr);

// The same for the user named, or the thread's when `userName` is null. Returns 0, or -1 for an
// unknown name; the request must then not be sent, since empty credentials read as root's.
[[nodiscard]] int AddCredentials(CredentialsMsg* creds, const char* userName, SetattrMsg* sattr);

// Makes the process's user the owner in `sattr`, whoever the thread acts for.
void SetProcessOwner(SetattrMsg* sattr);

}  // namespace vesk::fs
