// An open table on a stand-in cluster, and a host that needs no JVM.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/client/fileclient/cc/table/scanned_row.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/proto/dbserver.pb.h"
#include "standin/tables.h"
#include "tests/support/attached_client.h"
#include "tests/support/held_clock.h"

namespace vesk::test {

using Strings = std::vector<std::string>;

// A put of one cell into column "q" of family 1.
struct TestPut {
  int WriteTo(fs::RowWriter& writer) const {
    if (deletesRow) {
      writer.DeleteRow(version);
      return 0;
    }
    fs::RowColEncoder& encoder = writer.StartFamily(1);
    EXPECT_EQ(encoder.PutColumn("q", 1), 0);
    EXPECT_EQ(encoder.PutValue(version, /*isLast=*/true), 0);
    EXPECT_EQ(encoder.PutBinary(value.data(), value.size()), 0);
    return encodeError;
  }

  std::string key;
  std::string value = "v";
  int64_t version = 5;
  bool async = false;
  bool deletesRow = false;
  int encodeError = 0;
  bool encodingFindsNoMemory = false;  // Its encoding throws std::bad_alloc, each time it is tried.
  std::optional<int64_t> estimate = {};  // By default the bytes of key and value.
  std::function<void()> done = {};       // For an asynchronous put.
};

// Its handles are TestPuts on the heap.
class TestRowSource final : public fs::RowSource {
 public:
  struct Completion {
    bool operator==(const Completion&) const = default;

    Strings keys;
    int status;
  };

  int PutRow(fs::Table& table, const TestPut& put, fs::PutBufferList* pbufs) {
    const fs::RowInfo row{put.key, new TestPut(put), put.async ? fs::RowInfo::kAsyncPut : '\0'};
    ++liveHandles;
    const int64_t size = put.estimate.value_or(put.key.size() + put.value.size());
    int err = 0;
    try {
      err = table.puts().PutRow(*this, row, {.rowTotalBytes = size}, pbufs);
    } catch (...) {  // Out of memory: the row is not the buffer's.
      Release(nullptr, row.putObj);
      throw;
    }
    if (err != 0) Release(nullptr, row.putObj);
    return err;
  }

  std::vector<Completion> completions() {
    std::lock_guard lock(mutex_);
    return completions_;
  }

  std::atomic<int> liveHandles = 0;
  // How often Complete() has been called, and with what, kept before it can run out of memory.
  std::atomic<int> completeCalls = 0;
  std::atomic<int> lastStatus = 0;

 private:
  int AttachThread(JNIEnv** /*env*/) override { return 0; }

  int EncodeRow(JNIEnv* /*env*/, const fs::RowInfo& row, fs::RowWriter& writer) override {
    const TestPut& put = *static_cast<TestPut*>(row.putObj);
    if (put.encodingFindsNoMemory) throw std::bad_alloc();
    return put.WriteTo(writer);
  }

  // Records the call whole or, when it runs out of memory, not at all.
  void Complete(JNIEnv* /*env*/, std::span<void* const> putObjs, int status) override {
    ++completeCalls;
    lastStatus = status;
    for (void* put : putObjs) {
      if (const auto& done = static_cast<TestPut*>(put)->done) done();
    }
    Completion completion{{}, status};
    for (void* put : putObjs) completion.keys.push_back(static_cast<TestPut*>(put)->key);
    std::lock_guard lock(mutex_);
    completions_.reserve(completions_.size() + 1);
    completions_.push_back(std::move(completion));
  }

  void Release(JNIEnv* /*env*/, void* putObj) override {
    delete static_cast<TestPut*>(putObj);
    --liveHandles;
  }

  std::mutex mutex_;
  std::vector<Completion> completions_;
};

// The value of a row's only cell, read with the stand-in's parser.
inline std::string ValueOf(const fs::ScannedRow& row) {
  if (row.families != 1 || row.rowLength != static_cast<size_t>(row.fLengths[0])) return "<shape>";
  const auto cells = standin::ParseCells(row.fIds[0], {row.data + row.keyLength, row.rowLength});
  return cells && cells->size() == 1 ? cells->front().value : "<cells>";
}

inline std::string KeyOf(const fs::ScannedRow& row) { return {row.data, row.keyLength}; }

// Time stands still, so back-offs cost nothing and the periodic flusher stays asleep.
class TableTest : public testing::Test, public AttachedClient {
 protected:
  static constexpr char kPath[] = "/t";
  static constexpr int kFlushIntervalSeconds = 3600;

  explicit TableTest(bool secure = false, int writerThreads = 0)
      : AttachedClient({.cluster = {.secure = secure},
                        .host = {.numWriterThreads = writerThreads,
                                 .dbPutThresholdSec = kFlushIntervalSeconds}}) {}

  void TearDown() override {
    cluster.script().Clear();
    inode = {};
    EXPECT_EQ(source.liveHandles, 0);
    EXPECT_EQ(fs::RegularPagesInUse(), 0);
    EXPECT_THAT(cluster.violations(), testing::IsEmpty());
  }

  // Wire-secured, which matters only on a secure cluster.
  void MakeAndOpen(Strings splitKeys = {}) {
    tables.Make(kPath, {.split_keys = std::move(splitKeys),
                        .attributes = standin::Layout{.wire_security = true}});
    ASSERT_EQ(fs::OpenTable(client.get(), kPath, &inode), 0);
    cluster.log().Clear();
  }

  fs::Table& table() { return fs::Table::Of(client.get(), inode.get()); }
  fs::FidMsg TabletOf(const std::string& key) { return tables.TabletOf(kPath, key).fid; }
  int Calls(fs::DBProg procedure) { return cluster.log().Count(procedure); }

  int Put(const TestPut& put, fs::PutBufferList* pbufs = nullptr) {
    return source.PutRow(table(), put, pbufs);
  }
  int Flush() { return table().puts().FlushPutBuffers(); }

  // Past the client: each row's value is its key and a "!".
  void StoreAll(const Strings& keys) {
    for (const std::string& key : keys) Store(key, key + "!");
  }
  void Store(const std::string& key, const std::string& value) {
    tables.Put(kPath, key, {{.family = 1, .column = "q", .value = value}});
  }
  std::optional<std::string> Stored(const std::string& key) {
    return tables.Value(kPath, key, 1, "q");
  }

  HeldClock clock;
  standin::Tables& tables = cluster.tables();
  TestRowSource source;
  fs::InodeRef inode;
};

class SecureTableTest : public TableTest {
 protected:
  SecureTableTest() : TableTest(/*secure=*/true) {}
};

}  // namespace vesk::test
