/*
 * Starts a detached thread by packing its name and body into a heap object, which RunThread owns
 * once pthread_create has succeeded.
 */
#include "fs/common/base/thread.h"

#include <pthread.h>

#include <memory>
#include <string>
#include <utility>

namespace vesk::fs {
namespace {

constexpr size_t kMaxThreadNameLength = 15;

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* RunThread(void* arg) {
  const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

int StartDetachedThread(const char* name, std::function<void()> body, size_t stackSize) {
  pthread_attr_t attributes;
  if (int err = pthread_attr_init(&attributes)) return err;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // The result goes unread because a refused size leaves the attributes, and with them the default
  // stack, as they were.
  if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);

  auto* start = new ThreadStart{std::string(name).substr(0, kMaxThreadNameLength), std::move(body)};
  pthread_t thread;
  const int err = pthread_create(&thread, &attributes, RunThread, start);
  // RunThread will not run, so the object still belongs to this function.
  if (err != 0) delete start;
  pthread_attr_destroy(&attributes);
  return err;
}

}  // namespace vesk::fs
