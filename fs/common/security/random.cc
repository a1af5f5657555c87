// Each thread's random pool and IV counter.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "fs/common/base/assert.h"
#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"
#include "fs/common/security/thread_info.h"

namespace vesk::fs {
namespace {

// The leading bytes of an IV that count, big-endian. The rest keep their random start.
constexpr int kIvCounterSize = 13;

// A key rather than a thread_local object, which would be gone when an exit handler, or another
// object's destructor, still needs to encrypt.
pthread_key_t security_key;
pthread_once_t security_key_once = PTHREAD_ONCE_INIT;

// Raised in every forked child. Carrying on with the parent's pool and counter would seal two
// messages under one key and IV, which discloses both and allows forgery.
std::atomic<uint64_t> forkGeneration = 0;

void CountFork() { ++forkGeneration; }

// No caller could do anything safe without randomness.
[[noreturn]] void DieWithoutRandomness(const std::exception& error) {
  SecurityError("Failed to seed the random pool: %s\n", error.what());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

ThreadSpecificSecurityInfo::ThreadSpecificSecurityInfo() : generation_(forkGeneration) {
  RestartIv();
}

void ThreadSpecificSecurityInfo::ReseedAfterFork() {
  const uint64_t generation = forkGeneration;
  if (generation_ == generation) return;
  rng_.Reseed();
  RestartIv();
  // Only now: a reseed that fails for memory must be tried again before the next use.
  generation_ = generation;
}

// The random start is all that keeps apart the threads and processes that share a key.
void ThreadSpecificSecurityInfo::RestartIv() {
  rng_.GenerateBlock(cachedIV_.data(), cachedIV_.size());
}

void ThreadSpecificSecurityInfo::TakeIv(uint8_t* iv) {
  std::copy(cachedIV_.begin(), cachedIV_.end(), iv);
  for (int i = kIvCounterSize - 1; i >= 0; --i) {
    if (++cachedIV_[i] != 0) break;
  }
}

void Security::InitThreadSpecificSecurityInfo() {
  const int keyError = pthread_key_create(&security_key, FreeThreadSpecificSecurityInfo);
  const int forkError = pthread_atfork(nullptr, nullptr, CountFork);
  VESK_ASSERT(keyError == 0 && forkError == 0);
}

void Security::FreeThreadSpecificSecurityInfo(void* info) {
  delete static_cast<ThreadSpecificSecurityInfo*>(info);
}

ThreadSpecificSecurityInfo* Security::GetThreadSpecificSecurityInfo() {
  pthread_once(&security_key_once, InitThreadSpecificSecurityInfo);
  auto* info = static_cast<ThreadSpecificSecurityInfo*>(pthread_getspecific(security_key));
  try {
    if (info == nullptr) {
      auto made = std::make_unique<ThreadSpecificSecurityInfo>();
      // It fails only for want of memory for the thread's slot.
      if (pthread_setspecific(security_key, made.get()) != 0) throw std::bad_alloc();
      info = made.release();
    }
    info->ReseedAfterFork();
  } catch (const std::bad_alloc&) {
    throw;  // The caller's error, not the system's.
  } catch (const std::exception& error) {
    DieWithoutRandomness(error);
  }
  return info;
}

CryptoPP::AutoSeededRandomPool* Security::GetThreadSpecificRandomPool() {
  return &GetThreadSpecificSecurityInfo()->rng_;
}

uint8_t* Security::GetThreadSpecificIV() {
  return GetThreadSpecificSecurityInfo()->cachedIV_.data();
}

void Security::GetAndUpdateIV(uint8_t* iv, int /*dataLen*/) {
  GetThreadSpecificSecurityInfo()->TakeIv(iv);
}

void Security::GenerateRandomBlock(uint8_t* buf, int len) {
  if (len <= 0) return;
  try {
    GetThreadSpecificRandomPool()->GenerateBlock(buf, len);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    DieWithoutRandomness(error);
  }
}

void Security::GenerateRandomKey(Key* key) {
  std::string* bytes = key->mutable_key();
  bytes->resize(kKeySize);
  GenerateRandomBlock(reinterpret_cast<uint8_t*>(bytes->data()), kKeySize);
}

uint64_t Security::GenerateRandomNumber() {
  uint64_t number = 0;
  GenerateRandomBlock(reinterpret_cast<uint8_t*>(&number), sizeof number);
  return number;
}

}  // namespace vesk::fs
