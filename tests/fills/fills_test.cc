// A thread that runs out of memory while it fills an entry of a cache or a table, at whichever of
// its allocations, or that is cancelled in the server call of its fill, gets its error, and costs
// no other thread more than asking for itself: nothing it leaves behind waits for it or is taken
// for an answer.

#include <jni.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "baseutils/src/cc/security_helper.h"
#include "baseutils/src/cc/server_key_retriever.h"
#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/fid_cache.h"
#include "fs/client/fileclient/cc/core/inode_tab.h"
#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/client/fileclient/cc/location/container_table.h"
#include "fs/client/fileclient/cc/location/volume_name_table.h"
#include "fs/client/fileclient/cc/table/put_payload.h"
#include "fs/common/config/cluster_conf.h"
#include "fs/common/security/security.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/program.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/server/db/range_map.h"
#include "standin/authority.h"
#include "standin/frame_server.h"
#include "standin/test_program.h"
#include "tests/location/location_fixture.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/wait_until.h"
#include "tests/table/table_fixture.h"

// The natives of a page, as Java calls them.
extern "C" JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_Page_allocateByteBuf(JNIEnv* env,
                                                                            jobject page, jint size,
                                                                            jboolean inShm);
extern "C" JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_Page_releaseMemory(JNIEnv* env, jobject page,
                                                                          jobject bbuf,
                                                                          jboolean inShm);

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using vize::ContainerRootLookupProc;

// Only there to turn a call that never returns into a failure.
constexpr auto kLongestCallWait = 10s;
// Far more allocations than any of these fills makes, so that a fill that never runs through fails.
constexpr uint64_t kMostSteps = 100'000;
// The callers that come after each failed fill, at once.
constexpr int kLaterCallers = 2;

// `call()` on a thread of its own, which is left behind with whatever `call` holds if the call
// never returns, so that the test fails rather than hangs.
template <typename Call>
std::future<std::invoke_result_t<Call>> OnItsOwnThread(Call call) {
  std::packaged_task<std::invoke_result_t<Call>()> task(std::move(call));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

template <typename T>
bool Returns(const std::future<T>& call) {
  return call.wait_for(kLongestCallWait) == std::future_status::ready;
}

// Each `later()` on a thread of its own, all at once; whether each returned `right`, an answer or
// a matcher of one.
template <typename Later, typename Right>
void ExpectLaterCallersAnswered(Later later, const Right& right) {
  using Answer = std::invoke_result_t<Later>;
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < kLaterCallers; ++i) calls.push_back(OnItsOwnThread(later));
  for (std::future<Answer>& call : calls) {
    ASSERT_TRUE(Returns(call));
    EXPECT_THAT(call.get(), right);
  }
}

// How many checks of the current test have failed so far.
int Failures() {
  const testing::TestResult& result =
      *testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result.total_part_count(); ++i)
    failures += result.GetTestPartResult(i).failed();
  return failures;
}

// Runs `fill(n)`, in which the nth allocation of the filling thread is to fail, for n = 1, 2, ...
// until a fill runs through, and `check()` after each. `fill` returns whether its failure came.
// Gives the number of fills that failed.
template <typename Fill, typename Check>
uint64_t FailAtEachStep(Fill fill, Check check) {
  const int before = Failures();
  for (uint64_t n = 1; n < kMostSteps; ++n) {
    const bool failed = fill(n);
    check();
    if (Failures() > before) {
      ADD_FAILURE() << "when the allocation " << n << " of the filler failed";
      return n;
    }
    if (!failed) return n - 1;
  }
  ADD_FAILURE() << "no fill ran through";
  return kMostSteps;
}

// Whether `fill()` met the failure of the nth allocation of this thread, which ends it by an
// exception or by an error that it reports.
template <typename Fill>
bool FillFailingAt(uint64_t n, Fill fill) {
  const test::FailingAllocation failing(n);
  try {
    fill();
  } catch (const std::bad_alloc&) {
    EXPECT_TRUE(failing.Failed());
  }
  return failing.Failed();
}

void OnRpcThread(const std::function<void()>& step) { ASSERT_EQ(RpcThr::RunOnRpcThread(step), 0); }

// The same with the nth allocation of the RPC thread failing, whatever it serves then. The filler
// meets that as an error, never as an exception; it runs on a thread of its own, so that a call
// that the RPC thread left behind fails the test rather than hangs it.
template <typename Fill>
bool FillFailingOnRpcThreadAt(uint64_t n, Fill fill) {
  const test::FailingAllocation failing(n, OnRpcThread);
  std::future<void> filler = OnItsOwnThread(fill);
  if (!Returns(filler)) {
    ADD_FAILURE() << "the filler never returned";
    return true;
  }
  filler.get();
  return failing.Failed();
}

constexpr uint32_t kCid = 7;
constexpr uint16_t kPort = 7;
// Long enough to be kept on the heap.
constexpr char kSource[] = "a cluster far away to the west";

// The record that the VIZE has for kCid. Made once, so that its allocations are no step of a fill.
const vize::ContainerInfo& Record() {
  static const vize::ContainerInfo& record = *[] {
    auto* cinfo = new vize::ContainerInfo;
    cinfo->set_containerid(kCid);
    IPAddress* address = cinfo->add_aservers()->add_ips();
    address->set_host(standin::Loopback(2));
    address->set_port(kPort);
    *cinfo->mutable_mserver() = cinfo->aservers(0);
    return cinfo;
  }();
  return record;
}

// The port of each server of a location, the master's first; nothing when there is none.
std::vector<int> Ports(const std::optional<ContainerTable::Location>& location) {
  if (!location) return {};
  std::vector<int> ports{location->master.binding->port()};
  for (const FServer& server : location->servers) ports.push_back(server.binding->port());
  return ports;
}

// Each state of an entry from which a thread may begin to fill it, and each way to fill it.
TEST(FailedAllocations, AFillOfAContainerLeavesItToBeLookedUpByTheNextCallers) {
  const ClusterBinder binder(nullptr);
  test::HeldClock clock;
  const vize::ContainerInfo& record = Record();
  const auto store = [&record](ContainerTable& table) {
    EXPECT_NE(table.Store(kCid, record, /*isUpdate=*/false, kSource), nullptr);
  };
  const auto lookUp = [](ContainerTable& table) { EXPECT_TRUE(table.GetLocation(kCid)); };
  const auto nothing = [](ContainerTable&) {};
  const auto removed = [](ContainerTable& table) {
    ASSERT_TRUE(table.GetLocation(kCid));
    ASSERT_TRUE(table.Remove(kCid));
  };
  const auto expired = [&clock](ContainerTable& table) {
    ASSERT_TRUE(table.GetLocation(kCid));
    clock.Advance(std::chrono::seconds(ExpireCidCacheInSecs() + 1));
  };
  const struct {
    const char* name;
    std::function<void(ContainerTable&)> before, fill;
  } places[] = {{"a store of an uncached container", nothing, store},
                {"a store of a container after its removal", removed, store},
                {"a store of a container whose location has expired", expired, store},
                {"a lookup of an uncached container", nothing, lookUp}};
  const std::vector<int> right = {kPort, kPort};

  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    std::shared_ptr<ContainerTable> table;  // Shared with the later callers, in case they hang.
    const uint64_t failures = FailAtEachStep(
        [&](uint64_t n) {
          table = std::make_shared<ContainerTable>(binder,
                                                   [](uint32_t, bool, vize::ContainerInfo* cinfo) {
                                                     *cinfo = Record();
                                                     return true;
                                                   });
          place.before(*table);
          return FillFailingAt(n, [&] { place.fill(*table); });
        },
        [&] {
          ExpectLaterCallersAnswered([table] { return Ports(table->GetLocation(kCid)); }, right);
        });
    EXPECT_GT(failures, 0u);
  }
}

// Each way to fill a volume name: a claim of the name, and an entry that a caller adds for it,
// whose container then goes away, as when the VIZE no longer knows it.
TEST(FailedAllocations, AVolumeNameLeavesNeitherAWrongAnswerNorAnEmptyChain) {
  constexpr uint32_t kRight = 2061, kWest = 2062, kAdded = 2063;
  const VolumeKey key{"v", std::nullopt}, west{"v", "west"};
  std::shared_ptr<VolumeNameTable> table;  // Shared with the later callers, in case they hang.
  // The root container of `asked` from the table, or from its own resolution once it has claimed
  // the name.
  const auto resolve = [&table](const VolumeKey& asked, uint32_t right) {
    return [table, asked, right] {
      const std::optional<uint32_t> cid = table->FindOrClaim(asked);
      if (cid) return *cid;
      table->Settle(asked, right);
      return right;
    };
  };
  using Fill = std::function<bool(uint64_t n)>;
  // A claim is settled outside the failure, as the one who resolves the name does with its guard.
  const Fill claim = [&](uint64_t n) {
    bool claimed = false;
    const bool failed = FillFailingAt(n, [&] { claimed = !table->FindOrClaim(key); });
    if (claimed) table->Settle(key, kRight);
    return failed;
  };
  const Fill add = [&](uint64_t n) {
    const bool failed = FillFailingAt(n, [&] { table->AddVolumeEntry(key.volname, kAdded); });
    table->RemoveVolumeEntryForCid(kAdded);
    return failed;
  };
  const struct {
    const char* name;
    std::function<void()> before;
    Fill fill;
    bool leavesNoNameOnFailure;
  } places[] = {
      {"a claim of a name that is new", [] {}, claim, true},
      {"a claim of a name that another cluster's copy has", [&] { resolve(west, kWest)(); }, claim,
       false},
      {"an entry added for a name that is new", [] {}, add, false},
      {"an entry added over a name that is resolved", [&] { resolve(key, kRight)(); }, add, false},
  };

  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    const uint64_t failures = FailAtEachStep(
        [&](uint64_t n) {
          table = std::make_shared<VolumeNameTable>();
          place.before();
          const bool failed = place.fill(n);
          if (failed && place.leavesNoNameOnFailure) {
            EXPECT_EQ(table->LongestChain(), 0u);
          }
          return failed;
        },
        [&] {
          ExpectLaterCallersAnswered(resolve(key, kRight), kRight);
          ExpectLaterCallersAnswered(resolve(west, kWest), kWest);
        });
    EXPECT_GT(failures, 0u);
  }
}

class FailedResolutions : public LocationTest {
 protected:
  // The root container of "v", or 0 on failure.
  static uint32_t Resolve(CidCache* cache) {
    uint32_t cid = 0;
    return cache->GetCidForVolume("v", VolLinkAttrTypeDefault, &cid, nullptr) == 0 ? cid : 0;
  }

  const uint32_t root_ = model_.AddVolume("v").root_container;
};

// Its resolution fails at any step: in the claim of the name, the request, or the storing of the
// root container's location. The threads that waited for it meanwhile, and those after them, ask
// for themselves.
TEST_F(FailedResolutions, AVolumeNameIsResolvedByTheCallersThatWaitedAndLaterOnes) {
  constexpr int kWaiting = 2;
  Start();
  const int reader = Reader(root_);
  ASSERT_NE(reader, kNoServer);

  CidCache* cache = nullptr;  // Left to any caller that never returns.
  const uint32_t root = root_;
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        Start();
        cache = cache_.get();
        standin::Rule held = cluster_.On(ContainerRootLookupProc).Once().Hold();
        std::future<bool> filler = OnItsOwnThread([cache, n, root] {
          uint32_t cid = 0;
          const bool failed = FillFailingAt(n, [&] { cid = Resolve(cache); });
          EXPECT_TRUE(cid == root || (failed && cid == 0)) << cid;
          return failed;
        });
        // Until the filler waits for its answer, or has given up before it asked.
        EXPECT_TRUE(test::WaitUntil(
            [&] { return held.hits() > 0 || filler.wait_for(0s) == std::future_status::ready; }));
        const auto begun = std::make_shared<std::atomic<int>>(0);
        std::vector<std::future<uint32_t>> waiting;
        for (int i = 0; i < kWaiting; ++i) {
          waiting.push_back(OnItsOwnThread([cache, begun] {
            ++*begun;
            return Resolve(cache);
          }));
        }
        EXPECT_TRUE(test::WaitUntil([&] { return *begun == kWaiting; }));
        held.Release();
        for (std::future<uint32_t>& call : waiting) {
          if (!Returns(call)) ADD_FAILURE() << "a caller that waited never returned";
          if (HasFailure()) return true;
          EXPECT_EQ(call.get(), root);
        }
        if (!Returns(filler)) ADD_FAILURE() << "the filler never returned";
        return HasFailure() || filler.get();
      },
      [&] {
        ExpectLaterCallersAnswered([cache] { return Resolve(cache); }, root);
        ExpectLaterCallersAnswered(
            [cache, root] {
              int serverId = 0;
              const RpcBinding* binding = cache->GetBinding(root, false, &serverId);
              return binding != nullptr ? binding->port() : kNoServer;
            },
            reader);
      });
  EXPECT_GT(failures, 0u);
  if (HasFailure()) (void)cache_.release();
}

// ---- Every other fill of the library

using standin::kEcho;
using standin::kTestProgram;
using standin::Number;
using standin::NumberMsg;
using test::Strings;

// What a caller gets from a call on a binding, and whether the binding is secure.
std::string Reaches(RpcBinding* binding, const NumberMsg& request = Number(7)) {
  NumberMsg reply;
  const int err = RpcThr::SendRequest(binding, kTestProgram, kEcho, &request, &reply);
  return "error " + std::to_string(err) + (binding->secure() ? ", secure" : "");
}

// A request longer than the room that a frame has without allocating, in a field unknown to all.
// The test program's reply repeats it.
NumberMsg LongRequest(size_t length = 1000) {
  std::string field = "\x7a";  // Field 15, of bytes, then their length as a varint.
  for (size_t rest = length; rest > 0x7f; rest >>= 7) field += static_cast<char>(rest | 0x80);
  field += static_cast<char>(length >> (7 * (field.size() - 1)));
  NumberMsg request = Number(7);
  request.mutable_unknown_fields()->assign(field + std::string(length, 'p'));
  return request;
}

// A request that fits in the room of a frame, with a field unknown to all, for which its caller
// allocates.
NumberMsg UnknownToAll() {
  NumberMsg request = Number(7);
  request.mutable_unknown_fields()->assign("\x7a\x01p");  // Field 15.
  return request;
}

// Which of two values `stored` is, whole.
template <typename Message>
std::string WhichOf(const Message& stored, const Message& old, const Message& fresh) {
  const std::string bytes = stored.SerializeAsString();
  if (bytes == old.SerializeAsString()) return "old";
  return bytes == fresh.SerializeAsString() ? "new" : "neither";
}

std::string Error(int err) { return "error " + std::to_string(err); }

// One fill: `fresh` makes the state from which it begins, `fill` is the step that runs out of
// memory or whose thread is cancelled, the servers may then `change` what they hold, and `later`
// is what a caller gets afterwards, which must be `right`. A fill that waits for a server call can
// be cancelled there, in the call that `hold` holds; `later` then runs meanwhile too, as the
// callers that wait for the fill do. One whose calls `reachServers` runs out of memory on the RPC
// thread too, at each of its steps.
struct LibraryFill {
  std::function<void()> fresh;
  std::function<void()> fill;
  std::function<std::string()> later;
  testing::Matcher<std::string> right;
  // What the filler asks of the server, where it waits to be cancelled.
  std::optional<standin::Procedures> held = std::nullopt;
  std::function<void()> change = [] {};
  bool reachServers = false;
};

class LibraryFills : public test::TableTest, public testing::WithParamInterface<size_t> {
 public:
  static constexpr char kSecureCluster[] = "fills.secure";
  static constexpr char kFile[] = "/chunks";
  static constexpr uint64_t kChunk = 4 * kClusterSize;
  static constexpr uid_t kUid = 4711;
  static constexpr int kWaiting = 2;

  LibraryFills() {
    EXPECT_EQ(security_.SetClusterOption(kSecureCluster, "secure", "true"), 0);
    const TicketAndKey ticket = authority_.Issue();
    EXPECT_EQ(security_.SetTicketAndKey(ServerKey, kSecureCluster, &ticket), 0);
    file_ = Open(kFile);
    chunk_ = ChunkContainer();
  }

  // With its first call, which brings the RPC thread's side of the binding up to date.
  LibraryFill FirstBinding() {
    return {.fresh = [this] { NewListenPort(); },
            .fill = [this] { Reaches(BindingTo(plain_, nullptr)); },
            .later = [this] { return Bound(plain_, nullptr); },
            .right = testing::Eq("error 0, 1 binding"),
            .reachServers = true};
  }
  LibraryFill FirstSecureBinding() {
    return {.fresh = [this] { NewListenPort(); },
            .fill = [this] { Reaches(BindingTo(secure_, kSecureCluster)); },
            .later = [this] { return Bound(secure_, kSecureCluster); },
            .right = testing::Eq("error 0, secure, 1 binding"),
            .reachServers = true};
  }
  // Its ticket is settled once a caller names the cluster.
  LibraryFill BindingThatNamesItsClusterLater() {
    return {.fresh =
                [this] {
                  NewListenPort();
                  BindingTo(secure_, nullptr);
                },
            .fill = [this] { BindingTo(secure_, kSecureCluster); },
            .later = [this] { return Bound(secure_, kSecureCluster); },
            .right = testing::Eq("error 0, secure, 1 binding")};
  }
  // A call on the further connection of a binding that has a session, whose first frame names the
  // session's key.
  LibraryFill FurtherSecureConnection() {
    return {.fresh =
                [this] {
                  NewListenPort();
                  ASSERT_EQ(Reaches(BindingTo(twoAddresses_, kSecureCluster)), "error 0, secure");
                },
            .fill = [this] { Reaches(BindingTo(twoAddresses_, kSecureCluster), UnknownToAll()); },
            .later = [this] { return Reaches(BindingTo(twoAddresses_, kSecureCluster)); },
            .right = testing::Eq("error 0, secure"),
            .reachServers = true};
  }
  // The frame of a call whose request is longer than the room that it has without allocating.
  LibraryFill LongFrame() {
    return {.fresh = [] {},
            .fill = [this] { Reaches(BindingTo(plain_, nullptr), LongRequest()); },
            .later = [this] { return Reaches(BindingTo(plain_, nullptr), LongRequest()); },
            .right = testing::Eq("error 0"),
            .reachServers = true};
  }
  // The frame of a reply that is longer than that room, which its reader allocates for.
  LibraryFill LongReply(const standin::FrameServer& server, const char* cluster) {
    constexpr size_t kLength = 3000;
    static_assert(kLength > RpcCallContext::TmpAreaLen);
    const auto call = [this, &server, cluster] {
      return Reaches(BindingTo(server, cluster), LongRequest(kLength));
    };
    return {.fresh = [] {},
            .fill = call,
            .later = call,
            .right = testing::StartsWith("error 0"),
            .reachServers = true};
  }
  LibraryFill PlainLongReply() { return LongReply(plain_, nullptr); }
  LibraryFill SecureLongReply() { return LongReply(secure_, kSecureCluster); }
  LibraryFill ServersOfAContainer() {
    return {.fresh = [this] { NewContainers(); },
            .fill = [this] { (void)ServersOf(cid_); },
            .later = [this] { return ServersOfContainer(); },
            .right = testing::Eq("its servers"),
            .held = vize::ContainerLookupProc,
            .reachServers = true};
  }
  LibraryFill ReplacedTicket() {
    return {.fresh =
                [this] {
                  ticketCluster_ = "replaced" + std::to_string(++listenPort_);
                  ASSERT_EQ(
                      security_.SetTicketAndKey(ServerKey, ticketCluster_.c_str(), &oldTicket_), 0);
                },
            .fill =
                [this] {
                  (void)security_.SetTicketAndKey(ServerKey, ticketCluster_.c_str(), &newTicket_);
                },
            .later = [this] { return StoredTicket(); },
            .right = testing::AnyOf("old", "new")};
  }
  // Listed as often as it is found.
  LibraryFill NewClustersTicket() {
    return {.fresh = [this] { ticketCluster_ = "added" + std::to_string(++listenPort_); },
            .fill =
                [this] {
                  (void)security_.SetTicketAndKey(ServerKey, ticketCluster_.c_str(), &newTicket_);
                },
            .later = [this] { return TicketListed(); },
            .right = testing::AnyOf("listed 0, found error 2", "listed 1, found new")};
  }
  LibraryFill ReplacedKey() {
    return {.fresh = [this] { ASSERT_EQ(security_.SetKey(VskUtilKey, &oldKey_), 0); },
            .fill = [this] { (void)security_.SetKey(VskUtilKey, &newKey_); },
            .later = [this] { return StoredKey(); },
            .right = testing::AnyOf("old", "new")};
  }
  LibraryFill PathsEntry() {
    return {.fresh = [this] { fidCache_ = std::make_unique<FidCache>(&client->itab(), false); },
            .fill = [this] { fidCache_->CreateFidCacheEntry("/filled", kUid, MakeFid(1, 1, 1)); },
            .later = [this] { return PathsKept(); },
            .right = testing::Eq("512 paths")};
  }
  LibraryFill FilesAttributes() {
    return {.fresh = [this] { itab_ = std::make_unique<InodeTab>(); },
            .fill = [this] { itab_->CreateOrUpdate(MakeFid(1, 1, 1), Attributes()); },
            .later = [this] { return FilesKept(); },
            .right = testing::Eq("12288 files")};
  }
  // In the place of an inode that was invalidated, with a fid whose copy allocates.
  LibraryFill RecycledFilesAttributes() {
    return {.fresh =
                [this] {
                  itab_ = std::make_unique<InodeTab>();
                  itab_->CreateOrUpdate(MakeFid(3, 1, 1), Attributes());
                  itab_->Invalidate(MakeFid(3, 1, 1), /*force=*/false);
                },
            .fill = [this] { itab_->CreateOrUpdate(FidOfANewerServer(), Attributes()); },
            .later = [this] { return FilesKept(); },
            .right = testing::Eq("12288 files")};
  }
  // An open of a file that the table does not have, whose inode then keeps the fid as the file's
  // attributes name it.
  LibraryFill OpenedFilesAttributes() {
    return {.fresh = [this] { itab_ = std::make_unique<InodeTab>(); },
            .fill = [this] { OpenAndClose(FidOfANewerServer()); },
            .later = [this] { return FilesKept(); },
            .right = testing::Eq("12288 files")};
  }
  // An open of a file whose attributes the table has, which it replaces.
  LibraryFill ReopenedFilesAttributes() {
    return {.fresh =
                [this] {
                  itab_ = std::make_unique<InodeTab>();
                  itab_->CreateOrUpdate(FidOfANewerServer(), Attributes());
                },
            .fill = [this] { OpenAndClose(FidOfANewerServer()); },
            .later = [this] { return FilesKept(); },
            .right = testing::Eq("12288 files")};
  }
  // The failed fill is of the tablet from "m"; the merge makes one tablet of the table.
  LibraryFill TabletsEntry() {
    return {.fresh = [this] { NewTable(); },
            .fill =
                [this] {
                  TabletEntry found;
                  (void)LastTable().tablets().GetTabletEntry("p", &found);
                },
            .later = [this] { return TabletOfXCached(); },
            .right = testing::Eq("cached"),
            .held = TabletLookupProc,
            .change = [this] { tables.Merge(tablePath_, "a"); },
            .reachServers = true};
  }
  // The failed fill is of the tablet that three merged into, over the cached entries of the first
  // and the last: a caller finds keys of both without asking, whether those entries are cached
  // still or the merged one is.
  LibraryFill TabletsEntryOverThoseOfMergedTablets() {
    return {.fresh =
                [this] {
                  NewTable({"g", "m"});
                  TabletEntry found;
                  ASSERT_EQ(LastTable().tablets().GetTabletEntry("a", &found), 0);
                  ASSERT_EQ(LastTable().tablets().GetTabletEntry("x", &found), 0);
                  ASSERT_TRUE(tables.Merge(tablePath_, "a"));
                  ASSERT_TRUE(tables.Merge(tablePath_, "a"));
                },
            .fill =
                [this] {
                  TabletEntry found;
                  (void)LastTable().tablets().GetTabletEntry("h", &found);
                },
            .later =
                [this] {
                  return TabletsCached({"b", "y"});
                },
            .right = testing::Eq("cached"),
            .held = TabletLookupProc,
            .reachServers = true};
  }
  // A family that both schemas have is found without asking, whichever the cache holds.
  LibraryFill SchemaThatReplacesAnother() {
    return {.fresh =
                [this] {
                  NewTable();
                  ASSERT_EQ(LastTable().schema().UpdateSchema(), 0);
                  tables.AddFamily(tablePath_, "g");
                },
            .fill = [this] { (void)LastTable().schema().UpdateSchema(); },
            .later = [this] { return FamilyCached(); },
            .right = testing::Eq("cached")};
  }
  // A put into the buffer of an earlier one, whose key needs a block of the buffer's own. The
  // caller frees the key once the put returns.
  LibraryFill RowPutBesideAnother() {
    return {.fresh =
                [this] {
                  NewTable();
                  putKeys_.clear();
                  putKeys_.reserve(2);
                  ASSERT_EQ(PutKept("a"), 0);
                },
            .fill = [this] { (void)PutKept(std::string(2000, 'b')); },
            .later = [this] { return RowsAsPut(); },
            .right = testing::Eq("as put")};
  }
  // The first put into a tablet, which looks the tablet up and makes its buffer.
  LibraryFill FirstRowPutIntoATablet() {
    return {.fresh =
                [this] {
                  NewTable();
                  putKeys_.clear();
                  putKeys_.reserve(2);
                },
            .fill = [this] { (void)PutKept(std::string(2000, 'b')); },
            .later = [this] { return RowsAsPut(); },
            .right = testing::Eq("as put"),
            .reachServers = true};
  }
  // A call that runs out of memory is no fault of the server: its container keeps it.
  LibraryFill ChunksFidFromACachedServer() {
    return {.fresh =
                [this] {
                  client->fidmap().ForgetFile(filed_);
                  ASSERT_EQ(ChunkContainer(), chunk_);
                  client->fidmap().ForgetFile(filed_);
                  vizeAsked_ = cluster.log().Count(vize::ContainerLookupProc);
                },
            .fill = [this] { ChunkContainer(); },
            .later =
                [this] {
                  const std::string chunk = ChunkContainer();
                  const int asked = cluster.log().Count(vize::ContainerLookupProc);
                  return chunk + (asked == vizeAsked_ ? ", server kept" : ", server dropped");
                },
            .right = testing::Eq(chunk_ + ", server kept"),
            .reachServers = true};
  }
  LibraryFill ChunksFid() {
    return {.fresh = [this] { client->fidmap().ForgetFile(filed_); },
            .fill = [this] { ChunkContainer(); },
            .later = [this] { return ChunkContainer(); },
            .right = testing::Eq(chunk_),
            .held = GetFidMapProc,
            .reachServers = true};
  }

 protected:
  // Runs each attempt of `fill` with the nth allocation failing, of the RPC thread and then of the
  // filler, then with its thread cancelled in its server call, and checks what the callers get
  // after each. The RPC thread comes first, so that what it allocates once in a process is among
  // its steps.
  void FailAndCancel(const LibraryFill& fill) {
    if (fill.reachServers) {
      SCOPED_TRACE("when the RPC thread ran out of memory");
      FailAtEachStepOf(fill, [&](uint64_t n) { return FillFailingOnRpcThreadAt(n, fill.fill); });
    }
    if (!HasFailure()) {
      FailAtEachStepOf(fill, [&](uint64_t n) { return FillFailingAt(n, fill.fill); });
    }
    if (fill.held && !HasFailure()) Cancel(fill);
  }

  template <typename FillFailingAt>
  void FailAtEachStepOf(const LibraryFill& fill, FillFailingAt fillFailingAt) {
    const uint64_t failures = FailAtEachStep(
        [&](uint64_t n) {
          fill.fresh();
          const bool failed = fillFailingAt(n);
          fill.change();
          return failed;
        },
        [&] { ExpectLaterCallersAnswered(fill.later, fill.right); });
    EXPECT_GT(failures, 0u);
  }

  void Cancel(const LibraryFill& fill) {
    SCOPED_TRACE("when the filler was cancelled in its server call");
    fill.fresh();
    const int asked = cluster.log().Count(*fill.held);
    standin::Rule held = cluster.On(*fill.held).Once().Hold();
    // Kept by the filler too, which is left behind if it never ends.
    const auto ended = std::make_shared<std::promise<void>>();
    std::thread filler([step = fill.fill, ended] {
      // Also as the cancellation unwinds the thread.
      const struct End {
        std::promise<void>& promise;
        ~End() { promise.set_value(); }
      } end{*ended};
      step();
    });
    // A check that fails below returns with the filler under way: the hold lets it go, and it is
    // waited for.
    const struct Joined {
      std::thread& filler;
      standin::Rule& held;
      ~Joined() {
        if (!filler.joinable()) return;
        held.Release();
        filler.join();
      }
    } joined{filler, held};
    ASSERT_TRUE(held.WaitForHits(1));
    // The server logs the call just after the hold takes it, and the waiters count what it is
    // asked from their start.
    ASSERT_TRUE(cluster.log().WaitForCount(*fill.held, asked + 1));
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < kWaiting; ++i) waiting.push_back(OnItsOwnThread(fill.later));
    pthread_cancel(filler.native_handle());
    if (!Returns(ended->get_future())) {
      filler.detach();
      FAIL() << "the cancelled filler never ended";
    }
    filler.join();
    fill.change();
    for (std::future<std::string>& call : waiting) {
      ASSERT_TRUE(Returns(call));
      EXPECT_THAT(call.get(), fill.right);
    }
    held.Release();
    ExpectLaterCallersAnswered(fill.later, fill.right);
    // The RPC thread goes on serving everybody.
    EXPECT_EQ(Reaches(BindingTo(plain_, nullptr)), "error 0");
  }

  // Each attempt files its binding under a listening port of its own, so that it begins afresh.
  RpcBinding* BindingTo(const standin::FrameServer& server, const char* cluster) const {
    return RpcBinding::GetBindingTo(server.addresses(), server.port(), listenPort_, false, cluster,
                                    ServerKey);
  }
  void NewListenPort() {
    ++listenPort_;
    recordsBefore_ = BindingTable::Get().RecordCount();
  }
  // What a call on the binding gets, and how many bindings the attempt has made: a failed one that
  // made another would have left one behind.
  std::string Bound(const standin::FrameServer& server, const char* cluster) {
    const std::string reached = Reaches(BindingTo(server, cluster));
    const size_t made = BindingTable::Get().RecordCount() - recordsBefore_;
    return reached + ", " + std::to_string(made) + (made == 1 ? " binding" : " bindings");
  }

  // A client of its own, whose list of servers is short, and two containers, on servers of their
  // own where nothing listens: `cid_` on three, so that the list grows as it takes them, and
  // `otherCid_` on one.
  void NewContainers() {
    serversClient_ = NewClient();
    std::vector<int> servers;
    cidPeers_.clear();
    for (int i = 0; i < 3; ++i) {
      servers.push_back(NewServer());
      cidPeers_.push_back(PackPeer(standin::Loopback(host_), host_));
    }
    cid_ = cluster.locations().AddContainer({.servers = servers, .master = servers[0]});
    const int other = NewServer();
    otherCid_ = cluster.locations().AddContainer({.servers = {other}, .master = other});
  }
  // At 127.0.0.`host_`, with that port.
  int NewServer() {
    ++host_;
    return cluster.locations().AddServer(
        {.addresses = {standin::Loopback(host_)}, .port = static_cast<uint16_t>(host_)});
  }
  std::string ServersOf(uint32_t cid) {
    std::vector<uint64_t> peers;
    if (const int err = serversClient_->cidCache().GetIpPortsForCid(cid, &peers)) {
      return Error(err);
    }
    std::string text;
    for (const uint64_t peer : peers) text += (text.empty() ? "" : ", ") + PeerText(peer);
    return text;
  }
  // Those of `cid_`, once the other container has been looked up: a server that a failed fill left
  // with an index in a list that had no room for it would be answered by the other's.
  std::string ServersOfContainer() {
    (void)ServersOf(otherCid_);
    std::vector<uint64_t> peers;
    if (const int err = serversClient_->cidCache().GetIpPortsForCid(cid_, &peers)) {
      return Error(err);
    }
    std::vector<uint64_t> right = cidPeers_;
    std::ranges::sort(peers);
    std::ranges::sort(right);
    return peers == right ? "its servers" : ServersOf(cid_);
  }

  std::string ChunkContainer() {
    FidMsg fid;
    const int err = client->fidmap().GetFidForOffset(client.get(), file_.get(), kChunk + 1,
                                                     /*isUpdate=*/false, &fid, nullptr);
    return err != 0 ? Error(err) : "container " + std::to_string(fid.cid());
  }

  // A new table, of two tablets split at "m" unless told otherwise.
  void NewTable(std::vector<std::string> splitKeys = {"m"}) {
    tablePath_ = "/fills" + std::to_string(tables_.size());
    tables.Make(tablePath_, {.split_keys = std::move(splitKeys)});
    InodeRef opened;
    ASSERT_EQ(OpenTable(client.get(), tablePath_, &opened), 0);
    tables_.push_back(std::move(opened));
  }
  Table& LastTable() { return Table::Of(client.get(), tables_.back().get()); }
  // Whether a caller that has found the tablet of "x" finds that of "y" without asking.
  std::string TabletOfXCached() {
    const std::lock_guard serial(countedCallers_);  // So that the requests counted are its own.
    TabletEntry found;
    if (const int err = LastTable().tablets().GetTabletEntry("x", &found)) return Error(err);
    const int asked = Calls(TabletLookupProc);
    if (const int err = LastTable().tablets().GetTabletEntry("y", &found)) return Error(err);
    return Calls(TabletLookupProc) == asked ? "cached" : "asked again";
  }

  // Whether a caller finds the tablets of `keys` without asking.
  std::string TabletsCached(const std::vector<std::string>& keys) {
    const std::lock_guard serial(countedCallers_);
    const int asked = Calls(TabletLookupProc);
    for (const std::string& key : keys) {
      TabletEntry found;
      if (const int err = LastTable().tablets().GetTabletEntry(key, &found)) return Error(err);
    }
    return Calls(TabletLookupProc) == asked ? "cached" : "asked again";
  }

  // Puts a row into the last table, and notes its key when the put succeeds, without allocating:
  // `putKeys_` has room.
  int PutKept(std::string key) {
    const int err = source.PutRow(LastTable(), {.key = key}, nullptr);
    if (err == 0) putKeys_.push_back(std::move(key));
    return err;
  }
  // Whether the last table, once flushed, holds each row whose put succeeded, once, and no other.
  std::string RowsAsPut() {
    const std::lock_guard serial(countedCallers_);
    if (const int err = LastTable().puts().FlushPutBuffers()) return Error(err);
    std::vector<std::string> applied;
    for (const standin::AppliedRow& row : tables.Applied(tablePath_)) applied.push_back(row.key);
    if (applied == putKeys_) return "as put";
    std::string sizes;
    for (const std::string& key : applied) sizes += " " + std::to_string(key.size());
    return std::to_string(putKeys_.size()) + " put, applied keys of sizes" + sizes;
  }

  // Whether a caller finds the first family of the table, by its name and then by its id, without
  // asking.
  std::string FamilyCached() {
    const std::lock_guard serial(countedCallers_);
    SchemaCache& schema = LastTable().schema();
    const int asked = Calls(ColumnFamilyScanProc);
    int32_t id = 0;
    if (const int err = schema.GetFamilyId("f", &id)) return Error(err);
    if (schema.GetFamilyName(id) != "f") return "another name";
    return Calls(ColumnFamilyScanProc) == asked ? "cached" : "asked again";
  }

  // How many paths a caller finds once it has entered as many as the cache holds.
  std::string PathsKept() {
    const auto path = [](size_t i) { return "/p" + std::to_string(i); };
    for (size_t i = 0; i < FidCache::kMaxEntries; ++i) {
      fidCache_->CreateFidCacheEntry(path(i), kUid, MakeFid(1, i + 2, 1));
    }
    size_t found = 0;
    for (size_t i = 0; i < FidCache::kMaxEntries; ++i) {
      FidMsg fid;
      found += fidCache_->GetFidFromCache(path(i), kUid, &fid) && fid.cinum() == i + 2;
    }
    return std::to_string(found) + " paths";
  }

  // With a field that this client does not know, which a copy keeps, and so allocates for.
  static FidMsg FidOfANewerServer() {
    FidMsg fid = MakeFid(1, 1, 1);
    fid.mutable_unknown_fields()->assign({'\x50', '\x01'});  // Field 10, a varint.
    return fid;
  }
  static AttrMsg Attributes() {
    AttrMsg attr;
    attr.set_type(FTRegular);
    attr.set_size(1);
    return attr;
  }
  // With the attributes of a server's answer, which the open replaces.
  void OpenAndClose(const FidMsg& fid) {
    const InodeTab::Acquired opened = itab_->Acquire(fid, {}, InodeTab::IfCached::kUpdate);
    EXPECT_TRUE(itab_->Release(opened.inode));
  }
  // How many files' attributes a caller finds once it has entered as many as the table holds.
  std::string FilesKept() {
    for (uint32_t i = 0; i < InodeTab::LruSz; ++i) {
      itab_->CreateOrUpdate(MakeFid(2, i + 1, 1), Attributes());
    }
    size_t found = 0;
    for (uint32_t i = 0; i < InodeTab::LruSz; ++i) {
      found += itab_->FillFattrFromInodeCache(MakeFid(2, i + 1, 1), nullptr);
    }
    return std::to_string(found) + " files";
  }

  std::string StoredTicket() {
    TicketAndKey stored;
    const int err = security_.GetTicketAndKeyForCluster(ServerKey, ticketCluster_.c_str(), &stored);
    return err != 0 ? Error(err) : WhichOf(stored, oldTicket_, newTicket_);
  }
  // How often the cluster is in the listing, and what a look-up finds.
  std::string TicketListed() {
    int listed = 0;
    char name[64];
    TicketAndKey entry;
    for (int i = 0; security_.GetTicketAndKeyEntry(ServerKey, i, name, sizeof name, &entry) == 0;
         ++i) {
      listed += ticketCluster_ == name;
    }
    return "listed " + std::to_string(listed) + ", found " + StoredTicket();
  }
  std::string StoredKey() {
    Key stored;
    const int err = security_.GetKey(VskUtilKey, &stored);
    return err != 0 ? Error(err) : WhichOf(stored, oldKey_, newKey_);
  }

  // With a longer ticket than ThisUser()'s, so that the copy over that one must allocate.
  static CredentialsMsg OtherUser() {
    CredentialsMsg user;
    user.set_uid(kUid + 1);
    user.set_username(std::string(100, 'u'));
    for (uint32_t gid = 1; gid <= 20; ++gid) user.add_gids(gid);
    return user;
  }
  static Key KeyOf(char filler, size_t size) {
    Key key;
    key.set_key(std::string(size, filler));
    return key;
  }

  Security& security_ = *Security::GetSecurityInstance();
  const standin::Authority authority_;
  standin::FrameServer plain_;
  const standin::TestProgram plainProgram_{plain_};
  standin::FrameServer secure_{{.authority = &authority_}};
  const standin::TestProgram secureProgram_{secure_};
  standin::FrameServer twoAddresses_{
      {.addresses = {standin::Loopback(2), standin::Loopback(3)}, .authority = &authority_}};
  const standin::TestProgram twoAddressesProgram_{twoAddresses_};
  uint16_t listenPort_ = 30000;
  size_t recordsBefore_ = 0;
  uint32_t host_ = 100;
  uint32_t cid_ = 0;
  uint32_t otherCid_ = 0;
  std::vector<uint64_t> cidPeers_;
  std::unique_ptr<VesClient> serversClient_;
  const FidMsg filed_ =
      cluster.files().MakeFile(kFile, std::string(kChunk + 10, 'c'), standin::Layout{kChunk});
  InodeRef file_;
  std::string chunk_;  // What a caller gets for the file's second chunk.
  int vizeAsked_ = 0;  // For containers' servers, before the fill.
  std::unique_ptr<FidCache> fidCache_;
  std::unique_ptr<InodeTab> itab_;
  std::string tablePath_;
  std::vector<InodeRef> tables_;
  std::vector<std::string> putKeys_;  // Of the last table, whose puts succeeded.
  std::mutex countedCallers_;
  std::string ticketCluster_;
  const TicketAndKey oldTicket_ = authority_.Issue();
  const TicketAndKey newTicket_ = authority_.Issue(OtherUser(), ServerKey, 8'000'000'000);
  const Key oldKey_ = KeyOf('o', Security::kKeySize);
  const Key newKey_ = KeyOf('n', 4 * Security::kKeySize);  // Stored keys may be of any length.
};

// The table: each row is a test of its own, in a process of its own. Those that failed before are
// in it, and so are some that held already, the fid map's among them.
constexpr struct {
  const char* name;
  LibraryFill (LibraryFills::*make)();
} kFills[] = {
    {"TheFirstBindingToAServer", &LibraryFills::FirstBinding},
    {"TheFirstBindingToAServerOfASecureCluster", &LibraryFills::FirstSecureBinding},
    {"ABindingThatNamesItsClusterLater", &LibraryFills::BindingThatNamesItsClusterLater},
    {"TheFurtherConnectionOfASecureBinding", &LibraryFills::FurtherSecureConnection},
    {"AFrameLongerThanItsOwnRoom", &LibraryFills::LongFrame},
    {"AReplyLongerThanItsOwnRoom", &LibraryFills::PlainLongReply},
    {"AReplyLongerThanItsOwnRoomOnASecureBinding", &LibraryFills::SecureLongReply},
    {"TheServersOfAContainer", &LibraryFills::ServersOfAContainer},
    {"ATicketThatReplacesAnother", &LibraryFills::ReplacedTicket},
    {"ATicketOfANewCluster", &LibraryFills::NewClustersTicket},
    {"AServerKeyThatReplacesAnother", &LibraryFills::ReplacedKey},
    {"APathsEntry", &LibraryFills::PathsEntry},
    {"AFilesAttributes", &LibraryFills::FilesAttributes},
    {"AFilesAttributesInTheSlotOfAnother", &LibraryFills::RecycledFilesAttributes},
    {"TheAttributesOfAFileThatIsOpened", &LibraryFills::OpenedFilesAttributes},
    {"TheAttributesOfACachedFileThatIsOpened", &LibraryFills::ReopenedFilesAttributes},
    {"ATabletsEntryBeforeItsTabletMerges", &LibraryFills::TabletsEntry},
    {"ATabletsEntryOverThoseOfTabletsThatMerged",
     &LibraryFills::TabletsEntryOverThoseOfMergedTablets},
    {"ASchemaThatReplacesAnother", &LibraryFills::SchemaThatReplacesAnother},
    {"ARowPutBesideAnother", &LibraryFills::RowPutBesideAnother},
    {"TheFirstRowPutIntoATablet", &LibraryFills::FirstRowPutIntoATablet},
    {"AChunksFid", &LibraryFills::ChunksFid},
    {"AChunksFidFromACachedServer", &LibraryFills::ChunksFidFromACachedServer},
};

TEST_P(LibraryFills, LeaveTheirLaterCallersTheRightAnswer) {
  ASSERT_THAT(chunk_, testing::StartsWith("container "));
  FailAndCancel((this->*kFills[GetParam()].make)());
}

INSTANTIATE_TEST_SUITE_P(Every, LibraryFills, testing::Range<size_t>(0, std::size(kFills)),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return std::string(kFills[info.param].name);
                         });

// The first look-up loads the user's ticket file, once in a process, unless the process set tickets
// of its own before it, so each attempt is a process of its own. It exits 0 when its first call ran
// through, 1 when it met the failure, and 2 when a later caller missed a ticket of the file or got
// it in part, got the user's file after tickets of the process stood, or missed a ticket that the
// process set after a look-up.
TEST(FailedAllocations, TheUsersTicketFileIsLoadedWholeByTheCallAfterAFailedLoad) {
  constexpr char kCodecKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // The user's file has the first two, the process's own the third.
  const Strings clusters = {"east", "west", "north"};
  const test::TempInstallDir home;
  home.Write("conf/keyfile-codec.key", std::string(kCodecKey) + "\n");
  const standin::Authority authority;
  std::vector<TicketAndKey> tickets;
  std::string file, ownFile;
  // On a thread of its own, so that the load makes this thread's random pool, as a first one does.
  std::thread([&] {
    for (const std::string& cluster : clusters) {
      const std::string record = tickets.emplace_back(authority.Issue()).SerializeAsString();
      std::string entry(Security::GetEncodedLengthForKeyFileData(record.size()), '\0');
      int length = 0;
      ASSERT_EQ(Security::EncodeDataForWritingToKeyFile(
                    reinterpret_cast<const uint8_t*>(record.data()), record.size(),
                    reinterpret_cast<uint8_t*>(entry.data()), entry.size(), &length),
                0);
      (cluster == clusters[2] ? ownFile : file) += cluster + " " + entry.substr(0, length) + "\n";
    }
  }).join();
  const test::ScopedEnv userFile("VESK_TICKETFILE_LOCATION", home.Write("tickets", file));
  const std::string ownPath = home.Write("own-tickets", ownFile);
  Security& security = *Security::GetSecurityInstance();
  // Whether a look-up of the ith cluster finds the jth ticket.
  const auto holds = [&](size_t i, size_t j) {
    TicketAndKey found;
    return security.GetTicketAndKeyForCluster(ServerKey, clusters[i].c_str(), &found) == 0 &&
           found.SerializeAsString() == tickets[j].SerializeAsString();
  };
  const auto lookUp = [&](size_t i) { return holds(i, i); };
  const auto setOwn = [&](size_t i) {
    return security.SetTicketAndKey(ServerKey, clusters[i].c_str(), &tickets[2]) == 0;
  };
  // A server of the first cluster, which is secure, made in the process of the attempt.
  std::unique_ptr<standin::FrameServer> server;
  std::unique_ptr<standin::TestProgram> program;
  const auto serve = [&] {
    server =
        std::make_unique<standin::FrameServer>(standin::ServerOptions{.authority = &authority});
    program = std::make_unique<standin::TestProgram>(*server);
    ASSERT_GE(RpcThr::Initialize(0, nullptr, 0), 0);
    ASSERT_EQ(security.SetClusterOption(clusters[0].c_str(), "secure", "true"), 0);
  };
  const auto bind = [&] {
    return RpcBinding::GetBindingTo(server->addresses(), server->port(), ListenPort, false,
                                    clusters[0].c_str(), ServerKey);
  };
  // A failed setting of the process's own tickets sets none that stand for the user's file.
  const auto ownOrUsers = [&](bool failed) {
    return failed ? lookUp(0) && lookUp(1) : lookUp(2) && !lookUp(0);
  };
  const struct {
    const char* name;
    std::function<void()> before, first;
    std::function<bool(bool failed)> right;
  } firsts[] = {
      {"a look-up", [] {}, [&] { lookUp(0); }, [&](bool) { return lookUp(0) && lookUp(1); }},
      // A look-up that came first chose the file, which still loads after the process's ticket.
      {"a look-up, before a ticket that the process sets", [] {}, [&] { lookUp(0); },
       [&](bool) { return setOwn(2) && lookUp(0) && lookUp(1) && lookUp(2); }},
      {"a look-up, before a ticket that the process sets for a cluster that the file names", [] {},
       [&] { lookUp(0); }, [&](bool) { return setOwn(1) && lookUp(0) && holds(1, 2); }},
      {"a look-up, after a failed one and a ticket that the process set",
       [&] {
         (void)FillFailingAt(1, [&] { lookUp(0); });
         (void)setOwn(2);
       },
       [&] { lookUp(0); }, [&](bool) { return lookUp(0) && lookUp(1) && lookUp(2); }},
      {"a binding to a server of a cluster that the file names", serve, [&] { bind(); },
       [&](bool) { return Reaches(bind()) == "error 0, secure" && lookUp(1); }},
      {"a ticket that the process sets", [] {},
       [&] { (void)security.SetTicketAndKey(ServerKey, clusters[2].c_str(), &tickets[2]); },
       ownOrUsers},
      {"a ticket file that the process sets", [] {},
       [&] { (void)security.SetTicketAndKeyFile(ServerKey, ownPath.c_str()); }, ownOrUsers},
  };

  for (const auto& call : firsts) {
    SCOPED_TRACE(call.name);
    int status = 0;
    const uint64_t failures = FailAtEachStep(
        [&](uint64_t n) {
          const pid_t child = fork();
          if (child == 0) {
            call.before();
            const bool failed = FillFailingAt(n, call.first);
            _exit(!testing::Test::HasFailure() && call.right(failed) ? failed : 2);
          }
          EXPECT_EQ(waitpid(child, &status, 0), child);
          return WIFEXITED(status) && WEXITSTATUS(status) == 1;
        },
        [&] {
          EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
          EXPECT_NE(WEXITSTATUS(status), 2) << "a later caller missed a ticket";
        });
    EXPECT_GT(failures, 0u);
  }
}

// A retrieval of the server key runs its steps on the RPC thread. One that runs out of memory at
// any of them ends with an error, and the retrievals after it install the key.
TEST(FailedAllocations, AServerKeyRetrievalEndsAndLetsTheNextOnesInstallTheKey) {
  test::TestCluster cluster({.secure = true, .servers = 1, .vizes = 1});
  standin::WriteServerTickets(cluster.home().path(), {&cluster}, standin::User(500, {600}));
  ASSERT_GE(RpcThr::Initialize(0, nullptr, 0), 0);
  ASSERT_EQ(SecurityHelper::LoadVeskServerTicketEntries(), 0);
  Security& security = *Security::GetSecurityInstance();
  const char* name = cluster.name().c_str();
  ASSERT_NE(ClusterConfParser().FindEntry(name), nullptr);  // Which makes it known to be secure.
  TicketAndKey serverTicket;
  ASSERT_EQ(security.GetTicketAndKeyForCluster(VizeKey, name, &serverTicket), 0);
  ServerKeyReqToVIZEWA::Task task{
      .clusterName = name,
      .isDefaultCluster = true,
      .creds = serverTicket.usercreds(),
      .cb = [](void* result, int err) { static_cast<std::atomic<int>*>(result)->store(err); }};
  // The result of a retrieval, and whether the process then has the ticket; "never" for one that
  // does not end.
  const auto retrieve = [&security, &task, name]() -> std::string {
    struct Retrieval {
      ServerKeyReqToVIZEWA wa;
      std::atomic<int> result = -1;
    };
    auto* retrieval = new Retrieval;  // Left to a retrieval that does not end.
    ServerKeyReqToVIZEWA::Task own = task;
    own.cbarg = &retrieval->result;
    ServerKeyRetriever::GetAndInstallServerKeyAndTicket(std::move(own), &retrieval->wa);
    if (!test::WaitUntil([retrieval] { return retrieval->result != -1; }, kLongestCallWait)) {
      return "never";
    }
    const int err = retrieval->result;
    delete retrieval;
    TicketAndKey ticket;
    const bool has = security.GetTicketAndKeyForCluster(ServerKey, name, &ticket) == 0;
    return Error(err) + (has ? ", has the ticket" : "");
  };

  // Each attempt asks on a binding of its own, which its first call sets up on the RPC thread.
  const standin::FrameServer& vize = cluster.vize(0);
  uint16_t listenPort = 30000;
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        task.bindings = {RpcBinding::GetBindingTo(vize.addresses(), vize.port(), ++listenPort,
                                                  false, name, VizeKey)};
        std::string ended;
        const bool failed = FillFailingOnRpcThreadAt(n, [&] { ended = retrieve(); });
        EXPECT_NE(ended, "never");
        return failed;
      },
      [&] { ExpectLaterCallersAnswered(retrieve, "error 0, has the ticket"); });
  EXPECT_GT(failures, 0u);
}

// The random pool of a thread is made on its first use, and a failure to allocate it is the call's:
// the caller gets std::bad_alloc, never a value, and its next calls get values from a whole pool.
TEST(FailedAllocations, ARandomValueFailsWithoutEndingTheProcess) {
  bool threw = false;
  std::vector<uint64_t> next;
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        bool failed = false;
        std::thread([&] {
          {
            const test::FailingAllocation failing(n);
            try {
              (void)Security::GenerateRandomNumber();
              threw = false;
            } catch (const std::bad_alloc&) {
              threw = true;
            }
            failed = failing.Failed();
          }
          next = {Security::GenerateRandomNumber(), Security::GenerateRandomNumber()};
        }).join();
        EXPECT_EQ(threw, failed);
        return failed;
      },
      [&] { EXPECT_NE(next.at(0), next.at(1)); });
  EXPECT_GT(failures, 0u);
}

// A take of heap pages takes those that the pool has idle and makes the rest. One that runs out of
// memory at any step holds none and leaves none counted in use; giving pages back allocates
// nothing, so that it never fails, from a destructor neither; and the pages serve the next takers.
TEST(FailedAllocations, ATakeOfHeapPagesHoldsAllOrNoneAndGivingThemBackNeverFails) {
  // Each attempt takes this many more than the one before, and more than the pool has made.
  constexpr int kMore = 3;
  int count = kMore;
  {  // So that the first attempt takes idle pages too.
    Pages idle;
    idle.TakeRegular(count);
  }
  // How many distinct pages a take of `count` gets that each keep what was written into them.
  const auto take = [](int count) {
    Pages pages;
    pages.TakeRegular(count);
    for (int i = 0; i < count; ++i) std::memset(pages[i], i, kPageSize);
    std::set<uint8_t*> distinct;
    for (int i = 0; i < count; ++i) {
      if (std::count(pages[i], pages[i] + kPageSize, static_cast<uint8_t>(i)) == kPageSize) {
        distinct.insert(pages[i]);
      }
    }
    return std::to_string(distinct.size()) + " pages";
  };
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        count += kMore;
        std::optional<Pages> pages(std::in_place);
        const bool failed = FillFailingAt(n, [&] { pages->TakeRegular(count); });
        const int held = static_cast<int>(std::ranges::count_if(
            pages->iov(), [](const iovec& page) { return page.iov_base != nullptr; }));
        EXPECT_EQ(held, failed ? 0 : count);
        EXPECT_EQ(RegularPagesInUse(), held);
        EXPECT_EQ(test::AllocationsIn([&] { pages.reset(); }), 0u) << "in giving pages back";
        EXPECT_EQ(RegularPagesInUse(), 0);
        return failed;
      },
      [&] {
        // Half each, so that the next attempt still has to make some.
        ExpectLaterCallersAnswered([take, count] { return take(count / 2); },
                                   std::to_string(count / 2) + " pages");
        EXPECT_EQ(RegularPagesInUse(), 0);
      });
  EXPECT_GT(failures, 0u);
}

// Takes on several threads at once, of which many run out of memory at some step, make room for
// each other's pages: every give-back runs without allocating, and none is left counted in use.
TEST(FailedAllocations, HeapPagesTakenOnThreadsAtOnceAreGivenBackWithoutAllocating) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < kRounds; ++round) {
        // Ever more, so that the pool goes on making pages; the failure at any of their steps.
        const int count = 1 + round / 4 + (round * 7 + t) % 5;
        Pages pages;
        (void)FillFailingAt(1 + (round * 3 + t) % (count + 3), [&] { pages.TakeRegular(count); });
        EXPECT_EQ(test::AllocationsIn([&] { pages.Release(); }), 0u) << "in giving pages back";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(RegularPagesInUse(), 0);
}

// An update of the blacklist that runs out of memory at any step leaves the list that stood before
// it or the one that it makes, whole, whether it adds to the list or rebuilds it.
TEST(FailedAllocations, ABlacklistUpdateLeavesTheOldListOrTheNewWhole) {
  constexpr uint32_t kLastId = 40;  // Enough for the table to grow its buckets.
  const std::vector<uint32_t> oldIds = {1, 2, 3};
  const std::vector<uint64_t> oldTimes(oldIds.size(), 10);
  std::vector<uint32_t> newIds(kLastId - 2);
  std::iota(newIds.begin(), newIds.end(), 3);
  const std::vector<uint64_t> newTimes(newIds.size(), 20);
  // The time of each id up to kLastId.
  const auto times = [&](const AeHashTable& table) {
    std::vector<uint64_t> found;
    for (uint32_t id = 1; id <= kLastId; ++id) found.push_back(table.GetBlacklistTime(id));
    return found;
  };
  AeHashTable before;
  before.Update(oldIds, oldTimes, /*reinit=*/false);
  for (const bool reinit : {false, true}) {
    SCOPED_TRACE(reinit ? "when it rebuilt the list" : "when it added to the list");
    AeHashTable after;
    after.Update(oldIds, oldTimes, /*reinit=*/false);
    after.Update(newIds, newTimes, reinit);
    EXPECT_EQ(after.GetBlacklistTime(3), 20u) << "an id listed again keeps the later time";
    std::optional<AeHashTable> table;
    const uint64_t failures = FailAtEachStep(
        [&](uint64_t n) {
          table.emplace();
          table->Update(oldIds, oldTimes, /*reinit=*/false);
          return FillFailingAt(n, [&] { table->Update(newIds, newTimes, reinit); });
        },
        [&] {
          const std::vector<uint64_t> found = times(*table);
          EXPECT_THAT(found, testing::AnyOf(times(before), times(after)));
        });
    EXPECT_GT(failures, 0u);
  }
}

// An insert of a range that runs out of memory at any step, the copy of its start key among them,
// leaves the map with the range or without it, and holds nothing of one that it has not got.
TEST(FailedAllocations, ARangeInsertedOrNotLeavesNothingOfItBehind) {
  const std::string start = "m", end = "t";
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        const int64_t before = test::BlocksHeldByThisThread();
        bool failed = false;
        {
          RangeMap<int> map;
          EXPECT_TRUE(map.Insert("a", "c", 1));
          bool inserted = false;
          failed = FillFailingAt(n, [&] { inserted = map.Insert(start, end, 2); });
          EXPECT_NE(inserted, failed);
          EXPECT_EQ(map.Count(), inserted ? 2 : 1);
          EXPECT_EQ(map.Lookup("b") != nullptr ? *map.Lookup("b") : 0, 1);
          EXPECT_EQ(map.Lookup("p") != nullptr ? *map.Lookup("p") : 0, inserted ? 2 : 0);
          EXPECT_EQ(map.Insert(start, end, 3), !inserted) << "when the same range came again";
        }
        EXPECT_EQ(test::BlocksHeldByThisThread(), before) << "blocks left behind";
        return failed;
      },
      [] {});
  EXPECT_GT(failures, 0u);
}

// A replace of ranges that runs out of memory at any step leaves the ranges that it would take out,
// or the new one in their place, and holds nothing of one that it has not got.
TEST(FailedAllocations, ARangeThatReplacesOthersLeavesThemOrItselfAndNothingBehind) {
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        const int64_t before = test::BlocksHeldByThisThread();
        bool failed = false;
        {
          RangeMap<int> map;
          EXPECT_TRUE(map.Insert("a", "g", 1));
          EXPECT_TRUE(map.Insert("m", "", 2));
          int dropped = 0;
          failed = FillFailingAt(n, [&] { map.Replace("c", "", 3, [&](int) { ++dropped; }); });
          const auto at = [&map](const char* key) {
            const int* value = map.Lookup(key);
            return value != nullptr ? *value : 0;
          };
          const std::vector<int> got = {at("b"), at("d"), at("p"), map.Count(), dropped};
          const std::vector<int> old = {1, 1, 2, 2, 0}, replaced = {0, 3, 3, 1, 2};
          EXPECT_EQ(got, failed ? old : replaced);
        }
        EXPECT_EQ(test::BlocksHeldByThisThread(), before) << "blocks left behind";
        return failed;
      },
      [] {});
  EXPECT_GT(failures, 0u);
}

// A put's payload takes a page at a time beyond what was expected of it. One that runs out of
// memory at any step of a row gives back every page that it took, and allocates nothing for that.
TEST(FailedAllocations, APutsPayloadGivesBackEveryPageThatItTook) {
  test::TestRowSource source;
  test::TestPut put{.key = std::string(4 * kPageSize, 'k')};
  const RowInfo row{put.key, &put};
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        std::optional<PutPayload> payload;
        const bool failed = FillFailingAt(n, [&] {
          payload.emplace(0);
          CompressedRow crow;
          EXPECT_EQ(payload->AddRow(source, nullptr, row, &crow), 0);
        });
        EXPECT_EQ(test::AllocationsIn([&] { payload.reset(); }), 0u) << "in giving pages back";
        return failed;
      },
      [] { EXPECT_EQ(RegularPagesInUse(), 0); });
  EXPECT_GT(failures, 0u);
}

// ---- The end of a client

// Over the wire in the clear, and encrypted, whose send allocates on the thread that flushes.
class AClientsEnd : public testing::TestWithParam<bool>, public test::AttachedClient {
 public:
  AClientsEnd() : AttachedClient(Setup(GetParam())) {}

 private:
  static test::ClientSetup Setup(bool encrypted) {
    return {.cluster = {.secure = encrypted, .layout = {.wire_security = encrypted}}};
  }
};

// A client that is closed with files still open closes them as their last close would: whichever
// allocation of the closing thread fails, the process goes on, what the files hold reaches the
// server, and no buffer is left held.
TEST_P(AClientsEnd, ClosesTheFilesLeftOpenWhicheverOfItsAllocationsFails) {
  constexpr int kFiles = 3;  // So that a list of them would have to grow.
  const std::string data = "left open";
  std::vector<std::string> paths;
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        std::unique_ptr<VesClient> closing = NewClient();
        paths.clear();
        for (int i = 0; i < kFiles; ++i) {
          const std::string& path =
              paths.emplace_back("/open" + std::to_string(n) + "." + std::to_string(i));
          cluster.files().MakeFile(path);
          InodeRef file = Open(path, closing.get());
          std::string bytes = data;
          const iovec area = {bytes.data(), bytes.size()};
          EXPECT_EQ(closing->WriteBuffered(file.get(), 0, std::ssize(bytes), 1, &area),
                    std::ssize(bytes));
          static_cast<void>(file.release());
        }
        cluster.log().Clear();
        // On a thread of its own, so that an end that waits for ever fails the test.
        std::future<bool> ended = OnItsOwnThread([n, ending = std::move(closing)]() mutable {
          return FillFailingAt(n, [&] { ending.reset(); });
        });
        if (!Returns(ended)) {
          ADD_FAILURE() << "the client's end never returned";
          return true;
        }
        return ended.get();
      },
      [&] {
        for (const std::string& path : paths) EXPECT_EQ(cluster.files().Contents(path), data);
        EXPECT_EQ(cluster.log().Count(standin::Writes()), kFiles);  // Each file's buffer once.
        EXPECT_TRUE(test::WaitUntil([] { return RegularPagesInUse() == 0; }, kLongestCallWait));
      });
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sending, AClientsEnd, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "InTheClear";
                         });

// ---- Pages that Java takes, with no JVM

// Just enough of a JVM for the natives of a page, allocating nothing of its own: a Page is a
// FakePage, a direct buffer a FakeBuffer, and an exception that the natives raise waits in
// `thrown` until the test clears it.
class FakeJava {
 public:
  struct FakePage {
    jobject bbuf = nullptr;
  };

  FakeJava() {
    Java() = this;
    functions_.IsInstanceOf = [](JNIEnv*, jobject, jclass) -> jboolean { return JNI_TRUE; };
    functions_.GetObjectClass = [](JNIEnv*, jobject) { return Class(); };
    functions_.GetFieldID = [](JNIEnv*, jclass, const char* name, const char*) {
      return reinterpret_cast<jfieldID>(const_cast<char*>(name));
    };
    functions_.GetJavaVM = [](JNIEnv*, JavaVM**) -> jint { return JNI_ERR; };
    functions_.NewGlobalRef = [](JNIEnv*, jobject object) { return object; };
    functions_.DeleteGlobalRef = [](JNIEnv*, jobject) {};
    functions_.DeleteLocalRef = [](JNIEnv*, jobject) {};
    // A page has one field of an object type, its buffer.
    functions_.GetObjectField = [](JNIEnv*, jobject page, jfieldID) {
      return reinterpret_cast<FakePage*>(page)->bbuf;
    };
    functions_.SetObjectField = [](JNIEnv*, jobject page, jfieldID, jobject bbuf) {
      reinterpret_cast<FakePage*>(page)->bbuf = bbuf;
    };
    functions_.NewDirectByteBuffer = [](JNIEnv*, void* address, jlong capacity) -> jobject {
      if (Java()->refuseBuffers) {
        Java()->thrown = "java/lang/OutOfMemoryError";
        return nullptr;
      }
      FakeBuffer& made = Java()->buffers_[Java()->made_++ % kBuffers];
      made = {address, capacity};
      return reinterpret_cast<jobject>(&made);
    };
    functions_.GetDirectBufferAddress = [](JNIEnv*, jobject bbuf) {
      return reinterpret_cast<FakeBuffer*>(bbuf)->address;
    };
    functions_.ExceptionCheck = [](JNIEnv*) -> jboolean { return Java()->thrown != nullptr; };
    functions_.ExceptionClear = [](JNIEnv*) { Java()->thrown = nullptr; };
    functions_.FindClass = [](JNIEnv*, const char* name) {
      Java()->found_ = name;
      return Class();
    };
    functions_.ThrowNew = [](JNIEnv*, jclass, const char*) -> jint {
      Java()->thrown = Java()->found_;
      return 0;
    };
  }
  ~FakeJava() { Java() = nullptr; }
  FakeJava(const FakeJava&) = delete;
  FakeJava& operator=(const FakeJava&) = delete;

  JNIEnv* env() { return &env_; }

  // Page.allocateByteBuf(kPageSize, false): 0 when the page got a buffer, and otherwise its error,
  // or the name of the class that it threw.
  std::string GiveBuffer(FakePage& page) {
    const jint err =
        Java_com_vesk_fs_jni_Page_allocateByteBuf(env(), Object(page), kPageSize, false);
    const char* const threw = std::exchange(thrown, nullptr);
    return threw ? std::string("threw ") + threw : Error(err);
  }

  // Page.releaseMemory(page.bbuf, false).
  void Release(FakePage& page) {
    EXPECT_EQ(Java_com_vesk_fs_jni_Page_releaseMemory(env(), Object(page), page.bbuf, false), 0);
    page.bbuf = nullptr;
  }

  // The address of the page that the last buffer made was for.
  void* LastAddress() const { return buffers_[(made_ + kBuffers - 1) % kBuffers].address; }

  const char* thrown = nullptr;  // The class of the pending exception.
  bool refuseBuffers = false;    // NewDirectByteBuffer runs out of memory.

 private:
  struct FakeBuffer {
    void* address;
    jlong capacity;
  };
  static constexpr int kBuffers = 8;  // Made in turn: those of a test are gone by then.

  static FakeJava*& Java() {
    static FakeJava* java = nullptr;
    return java;
  }
  static jclass Class() {
    static char page;
    return reinterpret_cast<jclass>(&page);
  }
  static jobject Object(FakePage& page) { return reinterpret_cast<jobject>(&page); }

  JNINativeInterface_ functions_{};
  JNIEnv env_{&functions_};
  FakeBuffer buffers_[kBuffers] = {};
  int made_ = 0;
  const char* found_ = nullptr;
};

// A page that Java asks a buffer for holds a page of the pool, on loan, exactly when it gets one:
// a take that runs out of memory at any step gives the page back, and hands Java no buffer.
TEST(FailedAllocations, AJavaPageThatGetsNoBufferHoldsNoPage) {
  FakeJava java;
  {  // Once, so that the ids of a page's fields are looked up, and the pool has a page idle.
    FakeJava::FakePage page;
    ASSERT_EQ(java.GiveBuffer(page), "error 0");
    java.Release(page);
  }
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        FakeJava::FakePage page;
        std::string got;
        const bool failed = FillFailingAt(n, [&] { got = java.GiveBuffer(page); });
        EXPECT_THAT(got,
                    testing::AnyOf("error 0", Error(ENOMEM), "threw java/lang/OutOfMemoryError"));
        EXPECT_EQ(page.bbuf != nullptr, got == "error 0");
        EXPECT_EQ(RegularPagesInUse(), page.bbuf != nullptr ? 1 : 0);
        // Only a page on loan goes back.
        if (page.bbuf != nullptr) java.Release(page);
        return failed;
      },
      [&] { EXPECT_EQ(RegularPagesInUse(), 0); });
  EXPECT_GT(failures, 0u);

  // A page whose buffer Java could not make is no longer on loan: a buffer that Java makes itself
  // over it, as over any memory, does not give it back a second time.
  FakeJava::FakePage page;
  ASSERT_EQ(java.GiveBuffer(page), "error 0");
  java.Release(page);
  void* const address = java.LastAddress();
  java.refuseBuffers = true;
  EXPECT_EQ(java.GiveBuffer(page), "threw java/lang/OutOfMemoryError");
  java.refuseBuffers = false;
  EXPECT_EQ(RegularPagesInUse(), 0);
  page.bbuf = java.env()->NewDirectByteBuffer(address, kPageSize);
  java.Release(page);
  EXPECT_EQ(RegularPagesInUse(), 0);
}

// ---- Calls of the process to its own programs, which the RPC thread starts

// A call to a program of this process that runs out of memory at any step of its start on the RPC
// thread ends there with ENOMEM, and leaves nothing for the program to take; or else it reaches the
// program whole. Either way the RPC thread goes on: what it runs must not throw. It starts so when
// its channel takes it, and when it is sent from the RPC thread, as a retrieval of the server key
// sends one whose key server is this process; the release that the sender asks for comes once.
TEST(FailedAllocations, ACallToAProgramOfTheProcessEndsOrReachesIt) {
  constexpr uint16_t kOwnProgram = 4242;
  ASSERT_GE(RpcThr::Initialize(0, nullptr, 0), 0);
  RpcThr::ExportProgram(new RpcProgram(kOwnProgram));
  RpcBinding* const own = RpcBinding::GetLocalBindingTo();
  // More than a context holds without allocating.
  NumberMsg request = Number(7);
  request.mutable_unknown_fields()->assign("\x7a\xd0\x0f" + std::string(2000, 'p'));  // Field 15.
  struct Call {
    RpcWorkArea wa;
    NumberMsg reply;
    std::atomic<int> err = -1;
    std::atomic<int> released = 0;
  };
  const auto done = [](void* arg, int err) { static_cast<Call*>(arg)->err.store(err); };
  const auto release = [](void* arg, int /*err*/) { ++static_cast<Call*>(arg)->released; };
  const struct {
    const char* name;
    std::function<void(Call*)> start;  // On the RPC thread.
    int releases;
  } starts[] = {
      {"taken by its channel", [&](Call* call) { own->channel().NewCall(&call->wa); }, 0},
      {"sent from the RPC thread",
       [&](Call* call) {
         own->SendRequest(kOwnProgram, kEcho, &request, {}, 0, &call->reply, release, done, call,
                          &call->wa);
       },
       1},
  };

  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    const uint64_t failures = FailAtEachStep(
        [&](uint64_t n) {
          auto* call = new Call;  // Left to a call that never ends.
          bool threw = false;
          bool failed = false;
          EXPECT_EQ(RpcThr::RunOnRpcThread([&] {
                      call->wa.Begin(own, done, call);
                      call->wa.SetRequest(kOwnProgram, kEcho, &request, {}, 0, &call->reply);
                      const test::FailingAllocation failing(n);
                      try {
                        start.start(call);
                      } catch (const std::bad_alloc&) {
                        threw = true;
                      }
                      failed = failing.Failed();
                    }),
                    0);
          if (threw) {
            ADD_FAILURE() << "the start of the call threw";
            return failed;
          }
          if (!failed) {
            EXPECT_TRUE(test::WaitUntil([] { return RpcThr::RequestsWaiting() == 1; }));
            RpcCallContext* ctx = RpcThr::FetchNewCall();
            EXPECT_EQ(ctx->decryptedMsg.size(), request.ByteSizeLong());
            const NumberMsg reply = Number(8);
            EXPECT_EQ(RpcThr::SendReply(ctx, &reply), 0);
          }
          EXPECT_TRUE(test::WaitUntil([call] { return call->err != -1; }, kLongestCallWait));
          EXPECT_EQ(Error(call->err), Error(failed ? ENOMEM : 0));
          if (!failed) {
            EXPECT_EQ(call->reply.SerializeAsString(), Number(8).SerializeAsString());
          }
          EXPECT_EQ(call->released, start.releases);
          EXPECT_EQ(RpcThr::RequestsWaiting(), 0u);
          if (call->err != -1) delete call;
          return failed;
        },
        [] {});
    EXPECT_GT(failures, 0u);
  }
}

// ---- The administration of the transport, whose steps run on the RPC thread

struct AdminCall {
  RpcWorkArea wa;
  QueryBindingsResponse rows;
  std::atomic<int> err = -1;
};

// What an administrative call that `start` begins on the RPC thread gets: its error, and how many
// connections it listed; "never" for one that is not answered.
template <typename Start>
std::string Administer(Start start) {
  auto* call = new AdminCall;  // Left to a call that is never answered.
  const auto done = [](void* arg, int err) { static_cast<AdminCall*>(arg)->err.store(err); };
  try {
    if (const int err = RpcThr::RunOnRpcThread([&] { start(call, done); })) return Error(err);
  } catch (const std::bad_alloc&) {
    return "threw";
  }
  if (!test::WaitUntil([call] { return call->err != -1; }, kLongestCallWait)) return "never";
  const int err = call->err;
  const int listed = call->rows.connections_size();
  delete call;
  return Error(err) + ", " + std::to_string(listed) + " listed";
}

// Whichever allocation of the RPC thread fails in an administrative call, its caller is answered,
// with ENOMEM or as it would have been, and so are the callers after it.
TEST(FailedAllocations, AnAdministrativeCallOfTheTransportIsAlwaysAnswered) {
  ASSERT_GE(RpcThr::Initialize(0, nullptr, 0), 0);
  standin::FrameServer server({.addresses = {standin::Loopback(2)}});
  const standin::TestProgram program(server);
  RpcBinding* binding = RpcBinding::GetBindingTo(server.addresses(), server.port(), ListenPort,
                                                 false, nullptr, ServerKey);
  ASSERT_EQ(Reaches(binding), "error 0");
  const uint32_t host = server.address();
  const struct {
    const char* name;
    std::function<std::string()> call;
  } calls[] = {
      {"a listing of the connections",
       [] {
         return Administer([](AdminCall* call, CallbackFunc* done) {
           RpcBinding::QueryBindings(&call->rows, 0, done, call, &call->wa);
         });
       }},
      {"a removal of the connections to a host",
       [host] {
         return Administer([host](AdminCall* call, CallbackFunc* done) {
           RpcBinding::RemoveConnFromBinding(host, done, call, &call->wa);
         });
       }},
  };

  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const std::string right = call.call();
    ASSERT_THAT(right, testing::StartsWith("error 0, "));
    const uint64_t failures = FailAtEachStep(
        [&](uint64_t n) {
          std::string got;
          const bool failed = FillFailingOnRpcThreadAt(n, [&] { got = call.call(); });
          EXPECT_THAT(got, testing::AnyOf(Error(ENOMEM) + ", 0 listed", right));
          return failed;
        },
        [&] { ExpectLaterCallersAnswered(call.call, right); });
    EXPECT_GT(failures, 0u);
  }
}

// A reply longer than the room that a frame has without allocating, with the RPC thread running out
// of memory at each of its steps, in a process of its own so that what it allocates once in a
// process is among them: its caller gets the reply or ENOMEM at once, although the clock stands
// still, the next call on the binding gets its reply, and the read budget holds nothing afterwards.
// With raw data after the message, the reader keeps what it has read of that while the caller takes
// the message. Each attempt exits 0 when its call ran through, 1 when it met the failure, and 2
// when a caller got anything else.
struct LongReply {
  const char* name;
  bool secure;
  size_t data;
};

class LongReplies : public testing::TestWithParam<LongReply> {
 protected:
  static constexpr char kCluster[] = "long.replies";
  static constexpr size_t kReplyLength = 3000;
  static_assert(kReplyLength > RpcCallContext::TmpAreaLen);

  static int Attempt(const LongReply& kind, uint64_t n) {
    const int before = Failures();
    const test::HeldClock clock;
    const standin::Authority authority;
    standin::FrameServer server({.authority = kind.secure ? &authority : nullptr});
    const standin::TestProgram program(server);
    Security& security = *Security::GetSecurityInstance();
    const TicketAndKey ticket = authority.Issue();
    if (RpcThr::Initialize(0, nullptr, 0) < 0 ||
        (kind.secure && (security.SetClusterOption(kCluster, "secure", "true") != 0 ||
                         security.SetTicketAndKey(ServerKey, kCluster, &ticket) != 0))) {
      ADD_FAILURE() << "no transport";
      return 2;
    }
    RpcBinding* binding =
        RpcBinding::GetBindingTo(server.addresses(), server.port(), ListenPort, false,
                                 kind.secure ? kCluster : nullptr, ServerKey);
    auto first = std::make_shared<std::string>();  // Left to a call that never returns.
    const bool failed =
        FillFailingOnRpcThreadAt(n, [binding, first, kind] { *first = Answer(binding, kind); });
    const testing::Matcher<std::string> right =
        failed ? testing::AnyOf("right", Error(ENOMEM)) : testing::Matcher<std::string>("right");
    EXPECT_THAT(*first, right);
    std::future<std::string> next =
        OnItsOwnThread([binding, kind] { return Answer(binding, kind); });
    EXPECT_EQ(Returns(next) ? next.get() : "none", "right") << "the next call";
    ExpectBudgetHoldsNothing();
    return Failures() > before ? 2 : failed;
  }

  // What a call on `binding` gets: its whole reply, or an error.
  static std::string Answer(RpcBinding* binding, const LongReply& kind) {
    const NumberMsg request = LongRequest(kReplyLength);
    std::string data = standin::Pattern(kind.data);
    const iovec sent = {data.data(), data.size()};
    std::string room(kind.data, '-');
    const iovec into = {room.data(), room.size()};
    ReplyData replyData = {.pieces = {&into, kind.data > 0 ? 1U : 0U}};
    NumberMsg reply;
    if (const int err =
            RpcThr::SendRequest(binding, kTestProgram, kind.data > 0 ? standin::kEchoData : kEcho,
                                &request, {&sent, kind.data > 0 ? 1U : 0U}, &reply, &replyData)) {
      return Error(err);
    }
    if (replyData.received != kind.data || room != data) return "other data";
    return reply.SerializeAsString() == request.SerializeAsString() ? "right" : "another reply";
  }

  static void ExpectBudgetHoldsNothing() {
    // Once the RPC thread has run what was posted before.
    ASSERT_EQ(RpcThr::RunOnRpcThread([] {}), 0);
    for (const ReadBudget::Share share : {ReadBudget::kPeers, ReadBudget::kStrangers}) {
      const ReadBudget::Limits held = ReadBudget::Get().held(share);
      EXPECT_EQ(held.requests, 0u) << "share " << int{share};
      EXPECT_EQ(held.bytes, 0u) << "share " << int{share};
    }
  }
};

TEST_P(LongReplies, EndTheirCallsWithTheReplyOrENOMEMAndLeaveTheBindingInStep) {
  int status = 0;
  const uint64_t failures = FailAtEachStep(
      [&](uint64_t n) {
        const pid_t child = fork();
        if (child == 0) _exit(Attempt(GetParam(), n));
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
      },
      [&] {
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_NE(WEXITSTATUS(status), 2) << "a caller got the wrong answer, or none";
      });
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(On, LongReplies,
                         testing::Values(LongReply{"APlainBinding", false, 0},
                                         LongReply{"ASecureBinding", true, 0},
                                         LongReply{"APlainBindingWithRawData", false, 64 << 10}),
                         [](const testing::TestParamInfo<LongReply>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vesk::fs
