// Calls from this process to a stand-in server.

#include <pthread.h>
#include <sys/mman.h>

#include <new>
#include <random>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <thread>

#include "fs/common/base/errors.h"
#include "fs/rpc/stats.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

using ::testing::AnyOf;

// Each test starts the RPC transport, binds to a test server, arms rules that hold, break or edit
// its traffic, and then calls through the binding. Call waits for the result on the test's own
// thread, while StartCall hands back a future, so that the test can move the timer or the server
// while the call is still out. The error code alone proves little, so many tests also look at the
// server's log, at its executions and at the number of connections accepted, which show a resend
// or a needless reconnect. Loss and BadReplies are other names for this fixture and only group the
// tests; Timeouts differs in its shorter limit.
class Calls : public ::testing::Test {
 protected:
  Calls() { StartRpc(); }
};

class Timeouts : public Calls {
 protected:
  // The base has started the transport by now. With a limit of 2 a call is still pending after two
  // ticks and ends at the third, which is why the tests below tick three times to end a call and
  // more to prove that one is spared.
  Timeouts() { RpcBinding::SetTimeoutSeconds(2); }
};

using Loss = Calls;
using BadReplies = Calls;

// Before the transport starts, a call fails at once instead of waiting for a thread that does not
// exist. On the RPC thread it fails too, since that thread would be waiting for a reply that only
// it can read.
TEST(Facade, RefusesToBlockWhenNobodyCouldWakeIt) {
  TestServer server;
  RpcBinding* binding = server.Bind();
  EXPECT_EQ(Call(binding), ENOTCONN);
  StartRpc();
  RpcThr::RunOnRpcThread([&] { EXPECT_EQ(Call(binding), EDEADLK); });
}

TEST(Facade, StartsOnceAndCanBeTriedAgainAfterAFailedListen) {
  const FrameServer squatter;
  // The port is already taken, so the failure comes back as a negative errno and leaves the
  // transport uninitialized, which is what lets StartRpc succeed next.
  EXPECT_EQ(RpcThr::Initialize(squatter.port(), nullptr, 0), -EADDRINUSE);
  EXPECT_FALSE(RpcThr::IsInitialized());
  const uint16_t port = StartRpc();
  // Once started, Initialize only hands back the port that it was asked for: 0 gives 0 and 7000
  // gives 7000, and ListenPort stays as it was. A positive result therefore proves a new listener
  // only on the first start.
  EXPECT_EQ(RpcThr::Initialize(0, nullptr, 0), 0);
  EXPECT_EQ(RpcThr::Initialize(7000, nullptr, 0), 7000);
  EXPECT_EQ(ListenPort, port);
}

TEST(Facade, HasATimerThatTicksEverySecond) {
  HeldClock clock;
  TestServer server;
  ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  RpcBinding::SetTimeoutSeconds(1);
  std::future<int> call = StartCall(server.Bind(), kNeverAnswer);
  ASSERT_TRUE(server.WaitForCalls(kNeverAnswer, 1));
  // With a limit of one second the call outlives the first tick and ends at the second: the loop
  // finds it pending after no advance and after one, and the result is read after two. Each
  // advance is just over a second, so that it passes one tick.
  for (int tick = 0; tick < 2; ++tick) {
    EXPECT_TRUE(IsPending(call));
    clock.Advance(std::chrono::milliseconds(1001));
    Settle();
  }
  EXPECT_EQ(call.get(), ETIMEDOUT);
}

TEST_F(Calls, NameThePeerByItsLowestAddressAsItWasAtFirst) {
  TestServer server(2);
  // The higher address is listed first. The upper 32 bits of GetPeer hold that first address and
  // keep it after both connections are up, while LowestPeerIp then gives the lower one, so the two
  // must not be used for each other.
  RpcBinding* binding = Bind({Loopback(3), Loopback(2)}, server.port());
  EXPECT_EQ(binding->GetPeer() >> 32, Loopback(3));
  ConnectAll(binding, 2);
  EXPECT_EQ(binding->LowestPeerIp(), Loopback(2));
  EXPECT_EQ(binding->GetPeer() >> 32, Loopback(3));
}

// Its call, in the timer's wheel and the binding's list, would be gone with its stack. So the call
// ends with the thread, and the others, those that come later and those that the timer ends, are
// answered.
TEST_F(Calls, OfAThreadThatIsCancelledInItsWaitEndWithItAndLeaveTheOthersAnswered) {
  TestServer server;
  RpcBinding* binding = server.Bind();
  int sent = 0;
  // The first round cancels a call that has a time-out, the second one that has none. The flag
  // makes the value an int, so the list holds ints and the call casts back.
  for (const int procedure : {int{kNeverAnswer}, kNeverAnswer | kUntimed}) {
    std::thread cancelled([&] { (void)Call(binding, static_cast<uint16_t>(procedure)); });
    std::future<int> timed = StartCall(binding, kNeverAnswer);
    // Both calls of a round must have reached the server before the cancellation, so the count
    // goes to 2 in the first round and to 4 in the second.
    ASSERT_TRUE(server.WaitForCalls(kNeverAnswer, sent += 2));
    pthread_cancel(cancelled.native_handle());
    cancelled.join();
    EXPECT_EQ(Call(binding), 0);
    // One tick more than the limit, since a call is still pending after exactly that many. The
    // call that was not cancelled must end by the timer as usual, although its neighbour was taken
    // out from beside it.
    Tick(RpcBinding::TimeoutSeconds() + 1);
    EXPECT_EQ(timed.get(), ETIMEDOUT);
  }

  // Cancelled before it calls, so that the first cancellation point of its call acts: that may be
  // in its post, which wakes the idle RPC thread through a socket.
  std::binary_semaphore cancelledAlready(0);
  std::thread early([&] {
    // While cancellation is disabled a request to cancel stays pending, and enabling it again does
    // not act by itself for the default, deferred type. The thread thus enters its call with the
    // request already made.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    cancelledAlready.acquire();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    (void)Call(binding, kNeverAnswer);
  });
  // Cancelling before the release matters: the other way round, the thread could be well into its
  // call before the request arrives.
  pthread_cancel(early.native_handle());
  cancelledAlready.release();
  early.join();
  EXPECT_EQ(Call(binding), 0);
  // Moves the timer past the time at which the cancelled call would have ended, so that anything
  // left of it in the wheel would be touched here, before the last call checks the transport.
  Tick(RpcBinding::TimeoutSeconds() + 1);
  EXPECT_EQ(Call(binding), 0);
}

// Its thread leaves while the peer still reads nothing, and the rest of the frame, which lay in the
// thread's memory, goes on from a copy: cutting it short would break the stream, and with it the
// other call that waits there. A peer that never reads it again loses the connection at the call's
// time-out, as for any frame, and the calls after it go on another.
TEST_F(Calls, OfAThreadCancelledWhileItsFrameIsHalfWrittenEndAtOnceAndTheFrameGoesOn) {
  for (const bool readsAgain : {true, false}) {
    SCOPED_TRACE(readsAgain ? "when the peer reads again" : "when the peer reads no more");
    TestServer server;
    RpcBinding* binding = server.Bind();
    // This call has been sent and waits for its reply on the same connection, so it shows whether
    // the stream survives the cut-off writer.
    Rule answer = server.On(kEcho).HoldReply();
    std::future<int> waiting = StartCall(binding, kEcho);
    ASSERT_TRUE(answer.WaitForHits(1));
    // The server stops reading at this frame, which is larger than the buffers between the two can
    // take, so part of it is still unwritten when the thread is cancelled.
    Rule stall = server.On(kEchoData).Once().StopReading();
    server.log().Keep(standin::RequestLog::Detail::kMessagesAndData);
    const std::string data = Pattern(kTooMuchToBuffer);
    std::atomic<bool> left = false;
    std::thread cancelled([&] {
      struct Leaving {  // Its end comes as the cancellation unwinds the thread.
        ~Leaving() { left = true; }
        std::atomic<bool>& left;
      } leaving{left};
      (void)Call(binding, kEchoData, 1, data);
    });
    ASSERT_TRUE(stall.WaitForHits(1));

    pthread_cancel(cancelled.native_handle());
    // The thread must have unwound before the server reads on; releasing the stall first would not
    // show that leaving does not depend on the peer.
    EXPECT_TRUE(WaitUntil([&] { return left.load(); }));
    if (readsAgain) {
      stall.Release();
      ASSERT_TRUE(server.WaitForCalls(kEchoData, 1));
      EXPECT_TRUE(server.log().Calls({kTestProgram, kEchoData}).at(0).data == data);
    } else {
      // These ticks take both calls past their limit: the unfinished frame costs the connection,
      // and the waiting call times out. The next call then opens a second connection, hence the
      // count of 2 below.
      Tick(RpcBinding::TimeoutSeconds() + 1);
    }
    answer.Release();
    EXPECT_EQ(waiting.get(), readsAgain ? 0 : ETIMEDOUT);
    cancelled.join();
    EXPECT_EQ(Call(binding), 0);
    EXPECT_EQ(server.connections_accepted(), readsAgain ? 1 : 2);
  }
}

// What a caller gives the RPC thread to run throws on the caller's thread; what else throws there
// costs the thread nothing.
TEST_F(Calls, LeaveTheRpcThreadRunningWhateverThrowsOnIt) {
  TestServer server;
  RpcBinding* binding = server.Bind();
  EXPECT_THROW(RpcThr::RunOnRpcThread([] { throw std::runtime_error("the job's own"); }),
               std::runtime_error);

  const NumberMsg request = Number(7);
  NumberMsg reply;
  // The supplier is asked for room once the length of the data is known. What it throws reaches
  // the caller of SendRequest, and the unread data must still be cleared, which the next call on
  // this binding checks with 7 bytes of its own.
  ReplyData data = {.supplier = [](uint32_t) -> std::span<const iovec> { throw std::bad_alloc(); }};
  EXPECT_THROW(
      (void)RpcThr::SendRequest(binding, kTestProgram, kPatternData, &request, {}, &reply, &data),
      std::bad_alloc);
  std::string received(7, '\0');
  EXPECT_EQ(Call(binding, kPatternData, 7, "", &received), 0);
  EXPECT_EQ(received, Pattern(7));

  // Unlike the supplier's, an exception from the receiver of a raw reply is not passed on: the
  // caller gets ENOMEM as a result.
  const auto noMemory = [](std::span<const uint8_t>) { throw std::bad_alloc(); };
  EXPECT_EQ(RpcThr::SendRawRequest(binding, kTestProgram, kEcho, Bytes("raw"), noMemory), ENOMEM);

  // Static, because nothing here waits for the posted step itself, so its work area must not
  // depend on this frame.
  static GlobalDispatchWA posted;
  const CapturedOutput output(stderr);
  GlobalDispatch::ExecuteAt(
      GlobalDispatch::CpuQ_Rpc, [](void*, int) { throw std::runtime_error("a step's own"); },
      nullptr, 0, 0, &posted);
  EXPECT_EQ(Call(binding), 0);
  EXPECT_TRUE(output.Contains("a step's own"));
}

TEST_F(Calls, CarryTheHeaderThatServersExpect) {
  TestServer server;
  ASSERT_EQ(Call(server.Bind()), 0);
  // The flag for an untimed call travels beside the procedure number: the server logs this call
  // under plain kEcho too, and only its donottimeout field, checked for index 1, tells the two
  // apart.
  ASSERT_EQ(Call(server.Bind(), kEcho | kUntimed), 0);

  const std::vector<standin::Call> calls = server.Calls(kEcho);
  ASSERT_EQ(calls.size(), 2U);
  uint32_t ips[RpcBinding::MaxIps];
  const int count = RpcThr::GetLocalIpAddresses(ips, RpcBinding::MaxIps);
  for (size_t i = 0; i < calls.size(); ++i) {
    const RpcHeader& hdr = calls[i].header;
    EXPECT_EQ(hdr.callid(), i + 1);
    EXPECT_EQ(hdr.sequence(), i + 1);
    EXPECT_EQ(hdr.connid(), 1U);
    EXPECT_EQ(hdr.port(), ListenPort);
    EXPECT_EQ(hdr.has_donottimeout(), i == 1);
    EXPECT_THAT(hdr.ipaddr(), ::testing::ElementsAreArray(ips, count));
  }
}

TEST_F(Calls, FromManyThreadsEachGetTheirOwnBytesOverEveryConnection) {
  constexpr int kThreads = 32;
  constexpr int kCallsEach = 40;
  TestServer server(3);
  RpcBinding* binding = server.Bind();
  const std::string pattern = Pattern(2 * kMiB);

  const auto run = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < kCallsEach; ++i) {
      // The shift spreads the lengths over many magnitudes: a shift of 0 allows up to 1 MiB, one
      // of 15 at most 32 bytes. An offset below 1 MiB plus such a length stays inside the 2 MiB
      // pattern, and differing offsets make bytes of another call show up.
      std::string sent = pattern.substr(random() % kMiB, (random() % (kMiB + 1)) >> random() % 16);
      std::string received(sent.size(), '\0');
      // Between 1 and 2000 pieces, so some lists are longer than the 1024 that Linux takes in one
      // vectored read or write and have to be worked through in parts.
      const std::vector<iovec> room = Cut(received, 1 + random() % 2000);
      ReplyData replyData = {.supplier = [&](uint32_t) { return std::span(room); }};
      const NumberMsg delay = Number(random() % 2000);
      NumberMsg reply;
      ASSERT_EQ(RpcThr::SendRequest(binding, kTestProgram, kDelayedEcho, &delay,
                                    Cut(sent, 1 + random() % 2000), &reply, &replyData),
                0);
      ASSERT_EQ(reply.challenge(), delay.challenge());
      ASSERT_EQ(replyData.received, sent.size());
      ASSERT_TRUE(received == sent);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(run, i);
  for (std::thread& thread : threads) thread.join();

  std::set<uint32_t> used;
  for (const standin::Call& call : server.Calls(kDelayedEcho)) used.insert(call.address);
  EXPECT_EQ(used.size(), 3U);
  // 32 threads with 40 calls each make 1280 executions; a higher number would mean that a call was
  // sent twice.
  EXPECT_EQ(server.program.executions(), kThreads * kCallsEach);
  EXPECT_THAT(server.violations(), ::testing::IsEmpty());
}

TEST_F(Calls, NeverLoseAWakeUp) {
  constexpr int kCalls = 3000;
  TestServer server;
  RpcBinding* binding = server.Bind();
  std::mt19937 random(1);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(Call(binding), 0);
    // Aims the next call at each moment of the RPC thread's way to sleep.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 200);
    // Spins instead of sleeping, since a sleep overshoots by more than the few microseconds that
    // this test tries to hit.
    while (std::chrono::steady_clock::now() < until) {
    }
  }
}

TEST_F(Calls, OnceWarmAllocateOnNeitherThread) {
  TestServer server;
  RpcBinding* binding = server.Bind();
  ConnectAll(binding, 1);
  const NumberMsg request = Number(42);
  NumberMsg reply;
  std::string sent = Pattern(8 * kKiB);
  std::string received(sent.size(), '\0');
  const std::vector<iovec> data = Cut(sent, 2);
  const std::vector<iovec> room = Cut(received, 2);
  const auto calls = [&] {
    for (int i = 0; i < 20; ++i) {
      ReplyData replyData = {.pieces = room};
      EXPECT_EQ(
          RpcThr::SendRequest(binding, kTestProgram, kEchoData, &request, data, &reply, &replyData),
          0);
    }
  };
  // The counter belongs to the thread that reads it, so the reading itself must run on the RPC
  // thread.
  const auto allocationsOfRpcThread = [] {
    uint64_t count = 0;
    RpcThr::RunOnRpcThread([&] { count = AllocationsOfThisThread(); });
    return count;
  };
  // The first round may allocate, as buffers and lists grow to the size that these calls need;
  // only the rounds after it are measured.
  calls();

  const uint64_t before = allocationsOfRpcThread();
  EXPECT_EQ(AllocationsIn(calls), 0u);
  EXPECT_EQ(allocationsOfRpcThread(), before);
  EXPECT_EQ(received, sent);
}

TEST_F(Calls, ReportShortDataAndLeaveTheCallersPiecesAlone) {
  TestServer server;
  server.On(kPatternData).Once().ByteByByte();
  for (const size_t length : {size_t{2000}, size_t{0}, size_t{100}, 100 * kKiB}) {
    std::string room(200 * kKiB, '-');
    const std::vector<iovec> pieces = Cut(room, 1);
    // The count starts at 1, so that the reply without data shows that it is set to 0 and not just
    // left alone.
    ReplyData replyData = {.pieces = pieces, .received = 1};
    const NumberMsg request = Number(length);
    NumberMsg reply;
    ASSERT_EQ(RpcThr::SendRequest(server.Bind(), kTestProgram, kPatternData, &request, {}, &reply,
                                  &replyData),
              0);
    EXPECT_EQ(replyData.received, length);
    // A reply shorter than the room must not shorten the caller's piece, and the bytes past its
    // end must keep their dashes.
    EXPECT_EQ(pieces[0].iov_len, room.size());
    EXPECT_TRUE(room == Pattern(length) + std::string(room.size() - length, '-'));
  }
}

TEST_F(Calls, SendRawBytesAsTheMessage) {
  TestServer server;
  for (const std::string& sent : {std::string(), Pattern(100), Pattern(kMiB)}) {
    // The empty message would look like a receiver that was never called if this started out
    // empty.
    std::string received = "unset";
    ASSERT_EQ(
        RpcThr::SendRawRequest(server.Bind(), kTestProgram, kEcho, Bytes(sent),
                               [&](std::span<const uint8_t> bytes) { received = Text(bytes); }),
        0);
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(server.Calls(kEcho).back().data_length, 0U);
  }
}

TEST_F(Calls, ThatNoReceiverWouldTakeAreNotSent) {
  constexpr size_t kLongestMessage = 0xfffffe;
  TestServer server;
  RpcBinding* binding = server.Bind();
  const auto sendMessageOf = [&](size_t length) {
    // In protobuf's encoding the field takes one byte for its tag and four for its length, as any
    // length from 2097152 up to 268435455 does. Taking 5 off the string makes the whole message
    // exactly as long as asked.
    constexpr size_t kTagAndLength = 5;
    Key message;
    message.set_key(std::string(length - kTagAndLength, 'x'));
    return RpcThr::SendRequest(binding, kTestProgram, kEcho, &message, &message);
  };
  EXPECT_EQ(sendMessageOf(kLongestMessage + 1), E2BIG);
  EXPECT_EQ(RpcThr::SendRawRequest(binding, kTestProgram, kEcho,
                                   Bytes(std::string(kLongestMessage + 1, 'x')), [](auto) {}),
            E2BIG);
  EXPECT_EQ(Call(binding, kEcho, 1, std::string(32 * kMiB + 73, 'x')), E2BIG);
  EXPECT_EQ(sendMessageOf(kLongestMessage), 0);
  // Of the four calls only the one of exactly the longest length reached the server: the others
  // were refused on this side, without a byte that could disturb the connection.
  EXPECT_EQ(server.log().Count(), 1);
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(Calls, CanBeAsynchronousSendFromAFileAndLeaveTheirDataUnread) {
  SlowReader server;
  server.log().Keep(standin::RequestLog::Detail::kMessagesAndData);
  RpcBinding* binding = server.Bind();
  const std::string contents = Pattern(kMiB);
  const UniqueFd file(memfd_create("data", MFD_CLOEXEC));
  ASSERT_EQ(write(file.get(), contents.data(), kMiB), static_cast<ssize_t>(kMiB));
  // The pieces only give offsets, so memory with other bytes shows that the file is the source.
  std::string mapping(kMiB, '-');
  // Each piece's distance from the start of the mapping is its offset in the file: first offset
  // 100 up to the end, then the first 100 bytes. The server must therefore see the contents
  // rotated by 100.
  const iovec pieces[] = {{&mapping[100], kMiB - 100}, {&mapping[0], 100}};
  const NumberMsg request = Number(7);
  NumberMsg reply;

  EXPECT_EQ(Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
              binding->SendRequest(kTestProgram, kEchoData, &request,
                                   {pieces, file.get(), Bytes(mapping).data()}, 10, &reply, nullptr,
                                   done, arg, wa);
            }),
            0);
  EXPECT_EQ(reply.challenge(), 7U);
  EXPECT_TRUE(server.Calls(kEchoData).at(0).data == contents.substr(100) + contents.substr(0, 100));
  // The call above gave no place for reply data, so the echoed megabyte was left unread. This call
  // on the same connection succeeds only if those bytes were skipped up to the next frame.
  EXPECT_EQ(Call(binding), 0);
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(Calls, ThatAreAnsweredEarlyEndOnlyOnceTheyAreWritten) {
  SlowReader server;
  server.log().Keep(standin::RequestLog::Detail::kMessagesAndData);
  server.On(kEcho).AnswerEarly();
  // Call() frees the data as it returns, so an early return would also break the next frame.
  EXPECT_EQ(Call(server.Bind(), kEcho, 1, Pattern(kTooMuchToBuffer)), 0);
  EXPECT_EQ(Call(server.Bind(), kEchoData), 0);
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(Timeouts, EndAnUnansweredCallAndALateReplyTouchesNothing) {
  TestServer server;
  RpcBinding* binding = server.Bind();
  Rule late = server.On(kPatternData).HoldReply();
  std::string room(kMiB, '-');
  std::future<int> call = StartCall(binding, kPatternData, kMiB, "", &room);
  ASSERT_TRUE(late.WaitForHits(1));
  Tick(2);
  EXPECT_TRUE(IsPending(call));
  Tick();
  EXPECT_EQ(call.get(), ETIMEDOUT);

  // Read before the release, so that any growth can only come from the late reply. Waiting for it
  // makes sure that the reply has begun to arrive before the room is checked.
  const uint64_t before = serverStats->rpc.bytesRecd.value();
  late.Release();
  ASSERT_TRUE(WaitUntil([&] { return serverStats->rpc.bytesRecd.value() > before; }));
  EXPECT_EQ(Call(binding), 0);
  EXPECT_TRUE(room == std::string(kMiB, '-'));
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(Timeouts, EndAStalledDataReadAndKeepTheConnection) {
  TestServer server;
  RpcBinding* binding = server.Bind();
  // A negative position counts from the end of the reply, so half of the data arrives and the call
  // times out while its room is being filled.
  Rule stall = server.On(kPatternData).BreakReply(Break::kStall, -static_cast<int>(kMiB / 2));
  std::string room(kMiB, '-');
  std::future<int> call = StartCall(binding, kPatternData, kMiB, "", &room);
  ASSERT_TRUE(WaitUntil([] { return serverStats->rpc.bytesRecd.value() > 0; }));
  Settle();
  Tick(3);
  EXPECT_EQ(call.get(), ETIMEDOUT);

  // The call has returned, so the room is the caller's again. Refilling it with another byte shows
  // whether the rest of the reply, which the stall now lets through, is still written there.
  room.assign(kMiB, '+');
  stall.Release();
  EXPECT_EQ(Call(binding), 0);
  EXPECT_TRUE(room == std::string(kMiB, '+'));
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(Timeouts, CloseTheConnectionOfAHalfWrittenFrameAndNeverResendIt) {
  SlowReader server(2);
  RpcBinding* binding = server.Bind();
  ConnectAll(binding, 2);
  Rule deaf = server.On(kEchoData).StopReading();
  std::future<int> call = StartCall(binding, kEchoData, 1, Pattern(kTooMuchToBuffer));
  ASSERT_TRUE(deaf.WaitForHits(1));
  Tick(3);
  EXPECT_EQ(call.get(), ETIMEDOUT);
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1);
  EXPECT_EQ(Call(binding), 0);
  // The rule has no limit on its uses, so a resend on the other connection would have hit it a
  // second time. The server may have acted on a frame that was partly written, so the call fails
  // instead.
  EXPECT_EQ(deaf.hits(), 1);
}

TEST_F(Timeouts, SpareAnUntimedCallAlsoWhileItsDataIsRead) {
  TestServer server;
  Rule late = server.On(kPatternData).HoldReply();
  // Both rules act on the same reply: it is held first, then stalls one byte before its end. Five
  // ticks in each phase exceed the limit of 2, so both the wait and the read of the data are shown
  // to be spared.
  Rule stall = server.On(kPatternData).BreakReply(Break::kStall, -1);
  std::string room(kMiB, '-');
  std::future<int> call = StartCall(server.Bind(), kPatternData | kUntimed, kMiB, "", &room);
  ASSERT_TRUE(late.WaitForHits(1));
  Tick(5);
  late.Release();
  ASSERT_TRUE(WaitUntil([] { return serverStats->rpc.bytesRecd.value() > 0; }));
  Settle();
  Tick(5);
  stall.Release();
  EXPECT_EQ(call.get(), 0);
  EXPECT_TRUE(room == Pattern(kMiB));
}

TEST_F(Timeouts, AreAtMostOneTurnOfTheWheel) {
  TestServer server;
  RpcBinding::SetTimeoutSeconds(1000);
  std::future<int> call = StartCall(server.Bind(), kNeverAnswer);
  ASSERT_TRUE(server.WaitForCalls(kNeverAnswer, 1));
  // The limit of 1000 is cut to MaxTimeout: the call is still pending after that many ticks and
  // ends with one more.
  Tick(RpcBinding::MaxTimeout);
  EXPECT_TRUE(IsPending(call));
  Tick();
  EXPECT_EQ(call.get(), ETIMEDOUT);
}

TEST_F(Timeouts, CanFailEveryCallOfTheBindingAndNameItsAddresses) {
  TestServer server(2);
  RpcBinding* binding = server.Bind();
  // With this set, one call that runs out of time takes the others of the binding with it, even
  // the untimed one, which no tick would end otherwise.
  binding->FailAllOnTimeout();
  std::future<int> untimed = StartCall(binding, kNeverAnswer | kUntimed);
  std::future<int> timed = StartCall(binding, kNeverAnswer);
  ASSERT_TRUE(server.WaitForCalls(kNeverAnswer, 2));
  const CapturedStderr output;
  Tick(3);
  EXPECT_EQ(timed.get(), ETIMEDOUT);
  EXPECT_EQ(untimed.get(), ETIMEDOUT);
  const std::string port = std::to_string(server.port());
  EXPECT_TRUE(output.Contains("Timing out request 667.5 sent to 127.0.0."));
  EXPECT_TRUE(output.Contains("\nOther ips are: 127.0.0.2:" + port + " 127.0.0.3:" + port + "\n"));
}

TEST_F(Loss, OfEveryAddressRefusesTheCallAndTheNextOneReconnects) {
  TestServer server(2);
  RpcBinding* binding = server.Bind();
  ConnectAll(binding, 2);
  server.StopAndWait();
  // The transport must have noticed the loss of both connections; until then the call could still
  // be written to one that looks open.
  ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 0; }));
  EXPECT_EQ(Call(binding), ECONNREFUSED);

  server.Restart();
  EXPECT_EQ(Call(binding), 0);
  const std::vector<standin::Call> calls = server.Calls(kEcho);
  // The log outlives the restart, so it holds calls from both sides of it. Losing every connection
  // starts a new epoch, which tells the server that the numbering of the calls begins afresh.
  EXPECT_NE(calls.at(0).header.epoch(), calls.at(1).header.epoch());
}

TEST_F(Loss, RightAfterTheReplyStillDeliversIt) {
  constexpr int kRounds = 40;
  TestServer server;
  RpcBinding* binding = server.Bind();
  server.On(kPatternData).BreakReply(Break::kClose, standin::kAfterLastByte);
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds ask for no data and odd ones for 100 KiB, so the close comes right behind a bare
    // reply as well as behind one that takes several reads.
    const size_t length = round % 2 * 100 * kKiB;
    std::string room(length, '-');
    ASSERT_EQ(Call(binding, kPatternData, length, "", &room), 0);
    ASSERT_TRUE(room == Pattern(length));
    ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 0; }));
  }
  EXPECT_EQ(server.program.executions(), kRounds);
}

TEST_F(Loss, InTheMiddleOfAReplyFailsTheCallWithoutAResend) {
  TestServer server;
  int executions = 0;
  for (const Break how : {Break::kClose, Break::kReset}) {
    // Before the first byte, twice early in the frame, and one byte before its end.
    for (const ptrdiff_t at : {0, 5, 20, -1}) {
      server.On(kPatternData).Once().BreakReply(how, at);
      std::string room(100 * kKiB, '-');
      EXPECT_THAT(Call(server.Bind(), kPatternData, room.size(), "", &room), AnyOf(ECONNRESET, 1));
      // Goes up by exactly one in each of the eight rounds: the server has already run the call,
      // so sending it again would run it twice.
      EXPECT_EQ(server.program.executions(), ++executions);
    }
  }
}

TEST_F(Loss, InTheMiddleOfARequestSendsItWholeOnAnotherConnection) {
  SlowReader server(2);
  RpcBinding* binding = server.Bind();
  ConnectAll(binding, 2);
  // Here the break comes before the server has the whole request, so it cannot have run the call.
  // That is why this one goes out again, from its first byte, while a call that breaks in its
  // reply fails.
  server.On(kEchoData).Once().BreakRequest(Break::kReset, 100 * kKiB);
  std::string room(kTooMuchToBuffer, '-');
  EXPECT_EQ(Call(binding, kEchoData, 1, Pattern(kTooMuchToBuffer), &room), 0);
  EXPECT_TRUE(room == Pattern(kTooMuchToBuffer));
  EXPECT_EQ(server.Calls(kEchoData).size(), 1U);
}

TEST_F(Loss, OfOneConnectionEndsOnlyTheCallsThatWouldWaitForEver) {
  TestServer server(3);
  RpcBinding* binding = server.Bind();
  ConnectAll(binding, 3);
  server.On(kEcho).Times(2).BreakReply(Break::kReset);
  // Without a time-out nothing else would ever end this call, so the loss of its connection does.
  // The timed call below loses its connection as well, but stays pending until the timer ends it.
  EXPECT_EQ(Call(binding, kEcho | kUntimed), ECONNRESET);

  std::future<int> timed = StartCall(binding, kEcho);
  ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));
  EXPECT_TRUE(IsPending(timed));
  Tick(RpcBinding::MaxTimeout + 1);
  EXPECT_EQ(timed.get(), ETIMEDOUT);
  EXPECT_EQ(Call(binding), 0);
}

TEST_F(BadReplies, WithDataThatNobodyTakesCostOnlyTheirCall) {
  TestServer server;
  RpcBinding* binding = server.Bind();
  // Were the data read as frames, it would close the connection.
  Frame refusal;
  refusal.header.set_version(1);
  refusal.header.set_epoch(0);
  refusal.header.set_program_proc(standin::ProgramProc(1, standin::kTicketRefused));
  refusal.header.set_sequence(0);
  refusal.header.set_callid(0);
  refusal.header.set_request(false);
  const size_t frameLength = refusal.Encode().size();

  for (const size_t length : {64 * kKiB, 4 * frameLength}) {
    std::string data;
    while (data.size() < length) data += refusal.Encode();
    // Arms one reply with the extra data and hands back its rule, so that a case can garble or
    // reject that same reply. The data is captured by value, since the rule keeps its own copy.
    const auto withData = [&] {
      return server.On(kEchoData).Once().EditFrame([data](Frame& reply) { reply.data = data; });
    };
    std::string room(frameLength, '-');

    withData().Garble();
    EXPECT_EQ(Call(binding, kEchoData, 1, "", &room), EPROTO);
    withData().Reject();
    EXPECT_EQ(Call(binding, kEchoData, 1, "", &room), ENOSYS);
    withData();
    EXPECT_EQ(Call(binding, kEchoData, 1, "", &room), EPROTO);
    // The data is longer than the room, so the call fails, yet the room has been filled with the
    // first part, here exactly one frame.
    EXPECT_EQ(room, refusal.Encode());
    withData();
    EXPECT_EQ(Call(binding, kEchoData), EPROTO);
    withData();
    EXPECT_EQ(RpcThr::SendRawRequest(binding, kTestProgram, kEchoData, {},
                                     [](auto) { ADD_FAILURE() << "The receiver was called"; }),
              EPROTO);
    EXPECT_EQ(Call(binding), 0);
  }
  // Five bad replies in each of two rounds, and the connection is still the first one.
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(BadReplies, ThatAreMalformedOrForAnotherCallCloseTheConnection) {
  TestServer server;
  const auto flip = [&](size_t at) {
    server.On(kEcho).Once().EditBytes([at](std::string& bytes) { bytes[at] ^= 0x40; });
    return Call(server.Bind());
  };
  EXPECT_EQ(flip(0), E2BIG);    // totalLen
  EXPECT_EQ(flip(4), E2BIG);    // hdrLen
  EXPECT_EQ(flip(8), E2BIG);    // msgLen
  EXPECT_EQ(flip(9), EFAULT);   // hdrXor
  EXPECT_EQ(flip(10), EFAULT);  // msgXor
  // A well-formed frame whose sequence belongs to no call of ours is treated like a damaged one.
  server.On(kEcho).Once().EditFrame([](Frame& reply) { reply.header.set_sequence(99); });
  EXPECT_EQ(Call(server.Bind()), EFAULT);
  EXPECT_EQ(Call(server.Bind()), 0);
  // Five flipped bytes and one wrong sequence cost a connection each; the good call opens the
  // seventh.
  EXPECT_EQ(server.connections_accepted(), 7);
}

TEST_F(BadReplies, ThatAreRepeatedOrFromAnEarlierEpochAreDropped) {
  TestServer server;
  RpcBinding* binding = server.Bind();
  // The reply is dropped, not taken as an error, so the call goes on waiting and ends only by the
  // timer. It carries 64 KiB that must be skipped with it.
  server.On(kEchoData).Once().EditFrame([](Frame& reply) { reply.header.set_epoch(5); });
  std::future<int> stale = StartCall(binding, kEchoData, 1, Pattern(64 * kKiB));
  ASSERT_TRUE(server.WaitForCalls(kEchoData, 1));
  server.On(kEcho).Duplicate();
  EXPECT_EQ(Call(binding, kEcho, 1), 0);
  // The second copy of the first reply lies ahead of this call's own reply and must not be taken
  // for it.
  EXPECT_EQ(Call(binding, kEcho, 2), 0);
  Tick(RpcBinding::MaxTimeout + 1);
  EXPECT_EQ(stale.get(), ETIMEDOUT);
  EXPECT_EQ(server.connections_accepted(), 1);
}

// Only an answer to this very call shows that the peer is done with it.
TEST_F(BadReplies, AreToldApartFromNoReplyAtAll) {
  constexpr size_t kData = 100 * kKiB;
  const std::function<void(Rule)> asIs = [](Rule) {};
  const struct {
    const char* reply;
    uint16_t procedure;
    std::function<void(Rule)> treat;
    size_t room;
    testing::Matcher<int> result;
    // The result alone does not tell: a reset in the data and one in the header give the same
    // errors, but only in the first had the reply itself arrived.
    bool replied;
  } cases[] = {
      {"whole", kPatternData, asIs, kData, 0, true},
      {"a rejection", kEcho, [](Rule rule) { rule.Reject(); }, 0, ENOSYS, true},
      {"garbled", kEcho, [](Rule rule) { rule.Garble(); }, 0, EPROTO, true},
      {"with more data than room", kPatternData, asIs, kData / 2, EPROTO, true},
      {"with its data cut off", kPatternData, [](Rule rule) { rule.BreakReply(Break::kReset, -1); },
       kData, AnyOf(ECONNRESET, 1), true},
      {"cut off in its header", kEcho, [](Rule rule) { rule.BreakReply(Break::kReset, 5); }, 0,
       AnyOf(ECONNRESET, 1), false},
      {"none, for a reset", kEcho, [](Rule rule) { rule.Reset(); }, 0, AnyOf(ECONNRESET, 1), false},
      {"a refused ticket", kEcho, [](Rule rule) { rule.Reject(standin::kTicketRefused); }, 0,
       kErrInvalidTicket, false},
      {"for another call", kEcho,
       [](Rule rule) { rule.EditFrame([](Frame& reply) { reply.header.set_sequence(99); }); }, 0,
       EFAULT, false},
  };
  TestServer server;
  for (const auto& [reply, procedure, treat, room, result, replied] : cases) {
    SCOPED_TRACE(reply);
    treat(server.On(procedure).Once());
    std::string bytes(room, '-');
    const std::vector<iovec> pieces = Cut(bytes, 1);
    ReplyData replyData = {.pieces = pieces};
    // The server is asked for the full length in every case; for the one with half the room, that
    // makes the data too long.
    const NumberMsg request = Number(kData);
    NumberMsg answer;
    EXPECT_THAT(RpcThr::SendRequest(server.Bind(), kTestProgram, procedure, &request, {}, &answer,
                                    &replyData),
                result);
    EXPECT_EQ(replyData.replied, replied);
    EXPECT_TRUE(replyData.requestWentOut);
  }
}

}  // namespace
}  // namespace vesk::test
