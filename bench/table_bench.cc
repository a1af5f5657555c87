// Puts, scans and gets of 1 KiB rows, against a stand-in that discards what is put and serves
// prepared replies.

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bare_sockets.h"
#include "bench/bench.h"
#include "bench/standin_program.h"
#include "fs/client/fileclient/cc/table/row_getter.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/proto/dbserver.pb.h"
#include "tests/support/attached_client.h"
#include "tests/support/sample_data.h"
#include "tests/support/standin_process.h"

namespace vesk::bench {
namespace {

constexpr size_t kValueSize = 1024;
constexpr size_t kPreparedRows = 8192;
// Of a full put buffer, and of the replies of a long scan.
constexpr size_t kBufferSize = 128 << 10;
constexpr size_t kScanRequestSize = 100;

class PreparedTable {
 public:
  static fs::Table& Get() {
    static PreparedTable prepared;
    return fs::Table::Of(prepared.client_.get(), prepared.inode_.get());
  }

 private:
  PreparedTable() {
    // When either initialization fails, client_ stays null, and the check below throws without
    // trying to open the table.
    if (fs::common_init() == 0 && fs::hadoop_common_init({}) == 0) {
      client_ = test::Attach(standin::ClusterOptions().name);
    }
    if (client_ == nullptr || fs::OpenTable(client_.get(), "/plain/table", &inode_) != 0) {
      throw std::runtime_error("cannot open the prepared table");
    }
  }

  // Declared first, so that the process runs before the constructor attaches to it and is stopped
  // only after the inode and the client, which are destroyed in reverse order, are gone.
  test::StandinProcess standin_{kStandinProgram, {"--discard-writes"}};
  std::unique_ptr<fs::VesClient> client_;
  fs::InodeRef inode_;
};

// Every row has the same one cell.
class SameCell final : public fs::RowSource {
  int AttachThread(JNIEnv**) override { return 0; }
  void Complete(JNIEnv*, std::span<void* const>, int) override {}
  void Release(JNIEnv*, void*) override {}

  int EncodeRow(JNIEnv*, const fs::RowInfo&, fs::RowWriter& writer) override {
    fs::RowColEncoder& encoder = writer.StartFamily(1);
    return encoder.PutColumn("q", 1) | encoder.PutValue(fs::kRowColDefaultVersion, true) |
           encoder.PutBinary(value_.data(), value_.size());
  }

  // Made once for each source, which keeps the generation of random bytes out of the measured
  // loop.
  const std::string value_ = test::RandomBytes(kValueSize, /*seed=*/1);
};

// An iteration ends with a flush, so that only rows which have been acknowledged count.
void Put(benchmark::State& state) {
  // 65536 rows with 1 KiB values make 64 MiB of values in each iteration.
  constexpr int64_t kRowsPerFlush = 64 << 10;
  constexpr uint64_t kScatter = 0x9e3779b97f4a7c15;  // Odd, so the keys are distinct.
  fs::PutBuffers& puts = PreparedTable::Get().puts();
  SameCell source;
  // Carries on from one iteration to the next, so that later flushes do not repeat the keys of
  // earlier ones.
  uint64_t key = 0;
  for (auto _ : state) {
    int err = 0;
    for (int64_t row = 0; row < kRowsPerFlush && err == 0; ++row) {
      key += kScatter;
      // The row's key is the eight raw bytes of the counter. The first size is 8 + 1 + 1024 = 1033
      // bytes: the key, the one-letter column and the value.
      err = puts.PutRow(source, {.key = {reinterpret_cast<const char*>(&key), sizeof key}},
                        {sizeof key + 1 + kValueSize, 1, 1});
    }
    // The flush stands first in the condition so that it happens even after a failed row; that
    // row's error is looked at afterwards.
    if (puts.FlushPutBuffers() != 0 || err != 0) return state.SkipWithError("a put failed");
  }
  state.SetBytesProcessed(state.iterations() * kRowsPerFlush * kValueSize);
}

void Scan(benchmark::State& state) {
  fs::Table& table = PreparedTable::Get();
  std::array<fs::ScannedRow, 100> rows;
  for (auto _ : state) {
    fs::Scanner scanner;
    int err = scanner.Init(table.client(), table.inode(), {}, {}, fs::RowConstraint(), false);
    size_t total = 0;
    // `count` starts at 1 only to enter the loop, and a call that yields no rows ends it. With
    // full batches, 8192 rows take 81 calls of 100 rows, one of 92 and a last one of none.
    for (size_t count = 1; err == 0 && count > 0; total += count) err = scanner.Next(rows, &count);
    if (err != 0 || total != kPreparedRows) return state.SkipWithError("the scan failed");
  }
  state.SetBytesProcessed(state.iterations() * kPreparedRows * kValueSize);
}

void Get(benchmark::State& state) {
  fs::Table& table = PreparedTable::Get();
  for (auto _ : state) {
    fs::GetRequest_Row get;
    get.set_key("row04242");
    fs::RowGetter getter(table, /*shouldFlush=*/false);
    fs::Arena arena;
    // Stays 0 if `receive` is never called, so a get that finds no row fails the length check
    // below even though both calls return 0.
    size_t length = 0;
    const auto receive = [&](size_t, const fs::ScannedRow& row) {
      length = row.rowLength;
      return 0;
    };
    // A row also holds more than its value, so the length is only checked for being at least the
    // value's size.
    if (getter.Add(std::move(get)) != 0 || getter.Fetch(&arena, receive) != 0 ||
        length < kValueSize) {
      return state.SkipWithError("the get failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

const Row kPut("table_put", Put, BareStream(kBufferSize), /*goal=*/0.3);
const Row kScan("table_scan", Scan, BareExchange(kScanRequestSize, kBufferSize), /*goal=*/0.5);
const Row kGet("table_get", Get, OursOf("rpc_small"), /*goal=*/0.85);

}  // namespace
}  // namespace vesk::bench
