#include "fs/common/base/thread_local_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::fs {
namespace {

using testing::ElementsAre;

std::mutex destroyedMutex;
std::vector<int> destroyed;  // The label of each block that the callback has seen.

void NoteDestroyed(void* block) {
  std::lock_guard lock(destroyedMutex);
  destroyed.push_back(*static_cast<int*>(block));
}

void* CreateLabelled(ThreadLocalStore& store, int label) {
  return new (store.createLocalStore(sizeof label)) int(label);
}

// A thread that creates a block and stays alive until End.
class Holder {
 public:
  Holder(ThreadLocalStore& store, int label, bool looksAgain = true)
      : thread_([&store, label, looksAgain, this] {
          created_.set_value(CreateLabelled(store, label));
          mayEnd_.get_future().wait();
          if (looksAgain) blockAtEnd_ = store.getLocalStore();
        }),
        block_(created_.get_future().get()) {}

  void* block() const { return block_; }

  // Returns what the store gave the thread just before it ended.
  void* End() {
    mayEnd_.set_value();
    thread_.join();
    return blockAtEnd_;
  }

 private:
  std::promise<void*> created_;
  std::promise<void> mayEnd_;
  void* blockAtEnd_ = nullptr;
  std::thread thread_;
  void* block_;
};

class ThreadLocalStores : public testing::Test {
 protected:
  ThreadLocalStores() { destroyed.clear(); }

  ThreadLocalStore store_{NoteDestroyed};
};

TEST_F(ThreadLocalStores, ABlockIsItsThreadsUntilItIsDeletedOrTheThreadEnds) {
  Holder other(store_, 1);
  store_.deleteLocalStore();
  EXPECT_EQ(store_.createLocalStore(-1), nullptr);
  EXPECT_EQ(store_.getLocalStore(), nullptr);

  void* mine = CreateLabelled(store_, 2);
  EXPECT_EQ(store_.getLocalStore(), mine);
  store_.deleteLocalStore();
  EXPECT_EQ(store_.getLocalStore(), nullptr);

  EXPECT_EQ(other.End(), other.block());
  EXPECT_THAT(destroyed, ElementsAre(2, 1));
}

TEST_F(ThreadLocalStores, DeletingAnotherThreadsBlockSparesOursAndDestroysItOnce) {
  void* mine = CreateLabelled(store_, 1);
  Holder other(store_, 2);
  store_.deleteLocalStore(static_cast<thrdMemPrefix*>(other.block()) - 1);
  EXPECT_THAT(destroyed, ElementsAre(2));
  EXPECT_EQ(store_.getLocalStore(), mine);
  EXPECT_EQ(other.End(), nullptr);
  EXPECT_THAT(destroyed, ElementsAre(2));
}

TEST_F(ThreadLocalStores, AThreadCanDropItsBlocksInEveryStoreAtOnce) {
  ThreadLocalStore second(NoteDestroyed);
  Holder other(store_, 1);
  CreateLabelled(store_, 2);
  CreateLabelled(second, 3);
  EXPECT_EQ(ThreadLocalStore::deleteAllLocalStoreForThread(), 0);
  EXPECT_THAT(destroyed, ElementsAre(2, 3));
  EXPECT_EQ(store_.getLocalStore(), nullptr);
  EXPECT_EQ(second.getLocalStore(), nullptr);
  EXPECT_EQ(other.End(), other.block());
}

TEST_F(ThreadLocalStores, DestroyingAStoreDestroysTheBlocksOfLivingThreadsOnce) {
  auto store = std::make_unique<ThreadLocalStore>(NoteDestroyed);
  Holder first(*store, 1, /*looksAgain=*/false);
  Holder second(*store, 2, /*looksAgain=*/false);
  CreateLabelled(*store, 3);
  store.reset();
  first.End();
  second.End();
  EXPECT_EQ(ThreadLocalStore::deleteAllLocalStoreForThread(), 0);
  EXPECT_THAT(destroyed, ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace vesk::fs
