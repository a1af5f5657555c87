/*
 * Tests trace statements from the macro to the printed line. A statement that passes its module's
 * level is stored with its arguments in a ring buffer, and formatted only when an error, a full
 * buffer, a dump or a continuous mode prints it. The tests check that each entry comes out once,
 * in order and with the values it had when recorded. Later ones cover several threads, several
 * tracers, level settings and the helpers that print ids and raw bytes.
 */
#include <cerrno>
#include <thread>

#include "fs/common/trace/printable.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/wait_until.h"
#include "tests/trace/trace_fixture.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

using Trace = test::TraceFixture;

// The order of the arguments matters as well as their kinds: two true after a false have a type,
// but a false between two true has none.
static_assert(TraceShape::TypeOf({false, true, true}) == 22);
static_assert(TraceShape::TypeOf({true, true, true}) == 20);
static_assert(TraceShape::TypeOf({true, false, true}) == TraceShape::kInvalid);
static_assert(TraceShape::TypeOf({false, true, false}) == TraceShape::kInvalid);
static_assert(TraceShape::TypeOf({true, true, true, false}) == TraceShape::kInvalid);

TEST_F(Trace, EntriesWaitUntilAnErrorPrintsThemInOrder) {
  StartTracing();
  char name[] = "old";
  TRACE_INFO(Client, "first %s", name);
  // The text was copied when the statement ran, so this change must not show in the output.
  name[0] = 'X';
  TRACE_INFO(Client, "second");
  TRACE_WARN(Client, "third");
  EXPECT_THAT(Printed(), IsEmpty());
  TRACE_ERROR(Client, "fourth %d", 4);
  EXPECT_THAT(Messages(stderr_.FlushedText()),
              ElementsAre("first old", "second", "third", "fourth 4"));
}

TEST_F(Trace, ALineNamesTimeLevelModuleSourceAndThread) {
  StartTracing();
  const uint16_t file = FileId::Of("../../fs/common/trace/trace.cc");
  GT.Gtrace(file, 4402, Module::Client, TraceLevel::Err, 1234, "Failed, error: %d", 13);
  GT.SetHeader(nullptr, 0, 0, 0, "fileclient", "custom");
  // Time is cut to tenths of a millisecond, not rounded: 41,299 us prints as 0412, and one more
  // microsecond makes it 0413.
  clock_.Advance(1us);
  GT.Gtrace(file, 1, Module::Global, TraceLevel::Fatal, 0x400000640A000001, "server");
  EXPECT_THAT(
      stderr_.Lines(),
      ElementsAre(
          "2014-06-03 14:07:55,0412 ERROR Client fs/common/trace/trace.cc:4402 Thread: 1234 "
          "Failed, error: 13",
          "2014-06-03 14:07:55,0413 FATAL custom fs/common/trace/trace.cc:1 10.0.0.1:100 server"));
}

TEST_F(Trace, UnwantedAndEarlyStatementsAreDropped) {
  TRACE_ERROR(Client, "before the tracer exists");
  StartTracing();
  // Counts how often the arguments are evaluated. A dropped statement must not evaluate them at
  // all, so callers cannot rely on side effects there.
  int evaluations = 0;
  TRACE_DEBUG(Client, "%d", ++evaluations);
  TRACE_WARN(Inode, "%d", ++evaluations);
  GT.Dump(true);
  EXPECT_EQ(evaluations, 0);
  EXPECT_THAT(Printed(), IsEmpty());
}

TEST_F(Trace, ArgumentsPrintAsIfPassedDirectly) {
  StartTracing();
  const char* const null = nullptr;
  // Without arguments the text is not treated as a format, so even %% stays doubled.
  TRACE_INFO(Client, "100% as it stands %d %%");
  // Each value is narrowed to the size its conversion names, as printf would do: 255 read as %hhd
  // is -1, and -1 read as %u is 4294967295.
  TRACE_INFO(Client, "%d %lld %u %llu %04x %o %p %c %hhd%%", -22, -22, -1, ~0ULL, 0xab, 0755,
             reinterpret_cast<int*>(0x10), 'c', 255);
  TRACE_INFO(Client, "%s %s %lu", null, std::string(100, 'x'), 7U);
  TRACE_INFO(Client, "%d [%.*s] [%-4s]", true, 2, "cut", "pad");
  // A view need not end in a terminator, so only its two characters may be read. An empty view
  // prints nothing, unlike the null pointer above, which prints (nil).
  TRACE_INFO(Client, "%s|%s|%s|%s", std::string_view("abc", 2), std::string_view(), "c", "d");
  GT.Dump(true);
  EXPECT_THAT(Printed(),
              ElementsAre("100% as it stands %d %%",
                          "-22 -22 4294967295 18446744073709551615 00ab 755 0x10 c -1%",
                          "(nil) " + std::string(63, 'x') + " 7", "1 [cu] [pad ]", "ab||c|d"));
}

TEST_F(Trace, AFullBufferIsPrintedBeforeTheEntryThatWouldReachItsEnd) {
  StartTracing(/*size=*/100);  // Raised to 1024, which is 16 of these entries.
  for (int i = 0; i < 15; ++i) TRACE_INFO(Client, "%d %d", i, i);
  EXPECT_THAT(Printed(), IsEmpty());
  // Each entry takes 64 bytes, so fifteen fill 960. The sixteenth would end exactly at 1024, which
  // already counts as full: the others are printed and it is stored at the start, leaving current
  // at 64.
  TRACE_INFO(Client, "%d %d", 15, 15);
  EXPECT_EQ(Printed().size(), 15U);
  EXPECT_EQ(tracer().buffer().offsets().current, 64U);
}

TEST_F(Trace, OnlyTheFirstEntryAllocates) {
  constexpr size_t kEntries = 50;  // They fill the buffer several times.
  StartTracing(GTraceSingleThread::kMinBufferSize);
  const std::string path(100, 'x');
  // The first entry is traced outside the measured block because it may allocate. After it,
  // neither a string longer than its slot nor the flush of a full buffer may do so.
  EXPECT_GT(test::AllocationsIn([] { TRACE_ERROR(Client, "first"); }), 0u);
  const auto trace = [&] {
    for (size_t i = 0; i < kEntries; ++i) TRACE_INFO(Client, "%s %lu", path, i);
    TRACE_ERROR(Client, "last");
  };
  EXPECT_EQ(test::AllocationsIn(trace), 0u);
  EXPECT_EQ(Printed().size(), kEntries + 2);
}

TEST_F(Trace, SwitchingModesPrintsEveryEntryExactlyOnce) {
  StartTracing(GTraceSingleThread::kMinBufferSize);
  GT.SetHeader(nullptr, 0, 0, 0, "fileclient", nullptr);
  TRACE_INFO(Client, "waiting");
  GT.SetMode(GTraceMode::CONTINUOUS);
  // Setting the mode that is already on must neither print the notice again nor repeat the waiting
  // entry.
  GT.SetMode(GTraceMode::CONTINUOUS);
  std::vector<std::string> expected = {
      "Setting continuous mode",
      kNow + std::string(" Program: fileclient on Host: NULL IP: 0.0.0.0, Port: 0, PID: 0"),
      "waiting"};
  for (int i = 0; i < 25; ++i) {  // More than the buffer holds.
    TRACE_INFO(Client, "%d", i);
    expected.push_back(std::to_string(i));
  }
  EXPECT_EQ(Printed(), expected);

  GT.SetMode(GTraceMode::DEFAULT);
  GT.Dump(true);
  expected.emplace_back("Unsetting continuous mode");
  EXPECT_EQ(Printed(), expected);
}

TEST_F(Trace, InContinuousModeOnlyErrorsFlushEvenAStreamThatWasUsedUnbuffered) {
  // Output before the tracer starts fixes the stream's buffering as unbuffered, and quiet must
  // still stay unflushed until the error.
  std::fputs("host\n", stderr);
  StartTracing();
  GT.SetMode(GTraceMode::CONTINUOUS);
  TRACE_INFO(Client, "quiet");
  EXPECT_EQ(stderr_.FlushedText(), "host\nSetting continuous mode\n");
  TRACE_ERROR(Client, "loud");
  EXPECT_THAT(Messages(stderr_.FlushedText()), testing::IsSupersetOf({"quiet", "loud"}));
}

TEST_F(Trace, ShortLinesShowTheTimeOncePerSecond) {
  StartTracing();
  GT.SetMode(GTraceMode::CONTINUOUS_SHORT);
  // The clock starts at 55.041 s, so the steps reach 55.041, 55.141 and 56.141. The second line
  // falls in the same second and leaves the time out.
  for (const auto step : {0ms, 100ms, 1000ms}) {
    clock_.Advance(step);
    GT.Gtrace(0, 7, Module::Client, TraceLevel::Info, 1, "text");
  }
  const std::string rest = FileIdInfo[0] + std::string(":7 text");
  EXPECT_THAT(stderr_.Lines(), ElementsAre("Setting continuous short mode", "14:07:55 " + rest,
                                           rest, "14:07:56 " + rest));
}

TEST_F(Trace, ResizingAndInitialisingAgainKeepTheWaitingEntries) {
  StartTracing();
  TRACE_INFO(Client, "old");
  // Initialising again succeeds but changes nothing: the log path that cannot be opened is
  // ignored, and so is the size, as resizing to the default below prints no notice.
  StartTracing(4096, "/no/such/directory/log");
  EXPECT_EQ(tracer().Resize(512), EINVAL);
  EXPECT_EQ(tracer().Resize(kDefaultTraceBufferSize), 0);
  EXPECT_EQ(tracer().Resize(2048), 0);
  TRACE_INFO(Client, "new");
  GT.Dump(true);
  GT.Dump(true);
  EXPECT_THAT(Printed(),
              ElementsAre("****** Resizing trace buffer new size is 2048 bytes.", "old", "new"));
}

TEST_F(Trace, PrintWritesTheHeaderThenTheNewestFirstAndNeverOverruns) {
  StartTracing();
  char text[1000];
  EXPECT_EQ(tracer().Print(text, sizeof text), 0);
  GT.SetHeader("host", 0x0a000102, 5660, 99, nullptr, nullptr);
  TRACE_INFO(Client, "oldest");
  ASSERT_EQ(tracer().Resize(2048), 0);
  TRACE_INFO(Client, "middle %s", "entry");
  TRACE_INFO(Client, "newest");

  const int length = tracer().Print(text, sizeof text);
  EXPECT_THAT(
      Messages({text, static_cast<size_t>(length)}),
      ElementsAre(
          kNow + std::string(" Program: NULL on Host: host IP: 10.0.1.2, Port: 5660, PID: 99"),
          "newest", "middle entry", "oldest"));
  // When the text does not fit, Print returns the room it was given and writes room - 1 characters
  // and a terminator. The vector has exactly that size, so that a memory checker can catch a write
  // beyond it.
  for (int room = 1; room <= length; ++room) {
    std::vector<char> exact(room);
    ASSERT_EQ(tracer().Print(exact.data(), room), room);
    ASSERT_EQ(exact.data(), std::string(text, room - 1));
  }
}

TEST_F(Trace, ThreadsNeverMixOrLoseLines) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 500;
  StartTracing(GTraceSingleThread::kMinBufferSize);
  std::vector<std::jthread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([thread] {
      for (int i = 0; i < kLinesEach; ++i) {
        TRACE_INFO(Client, "%d %d", thread, i);
        // Replaces the header while other threads trace, with a text long enough to need heap
        // memory, so that unguarded access could be caught.
        if (i % 50 == 0) GT.SetHeader("host", 0, 0, 0, "program", "a text too long to be inline");
      }
    });
  }
  // Destroying the threads joins them, so the dump runs after the last line is recorded.
  threads.clear();
  GT.Dump(true);

  std::vector<int> seen(kThreads);
  for (const std::string& message : Printed()) {
    const int thread = std::stoi(message);
    // Lines of different threads may interleave, but within one thread the numbers must count up
    // without a gap.
    ASSERT_EQ(message, std::to_string(thread) + ' ' + std::to_string(seen.at(thread)++));
  }
  EXPECT_THAT(seen, testing::Each(kLinesEach));
}

TEST_F(Trace, SeveralTracersLogByQueueAndAreFlushedEveryMinute) {
  const std::string log = dir_.Path("log");
  EXPECT_EQ(GT.Initialize(0, 0, true, log.c_str(), 1, /*thrCount=*/0), EINVAL);
  EXPECT_EQ(GT.Initialize(0, 0, true, nullptr, 1, /*thrCount=*/2), EINVAL);
  ASSERT_EQ(GT.Initialize(0, 0, true, log.c_str(), 1, /*thrCount=*/2), 0);
  // Queue numbers wrap around the two tracers, so queues 0 and 2 share log-0 while queue 1 has
  // log-1.
  for (const unsigned queue : {0, 2, 1}) {
    g_Dispatch.SetMyCpuQid(queue);
    TRACE_INFO(Client, "queue %u", queue);
  }
  // No error or dump prints these lines, so only the timed flush can bring them to the files. Each
  // poll moves the held clock on by another minute.
  ASSERT_TRUE(test::WaitUntil([&] {
    clock_.Advance(60s);
    return Messages(dir_.Read("log-0")).size() == 2 && !dir_.Read("log-1").empty();
  }));
  EXPECT_THAT(Messages(dir_.Read("log-0")), ElementsAre("queue 0", "queue 2"));
  EXPECT_THAT(Messages(dir_.Read("log-1")), ElementsAre("queue 1"));
}

TEST_F(Trace, LevelsAreFoundByNameAndSetWithinBounds) {
  const std::pair<const char*, int> names[] = {{"FATAL", 0},   {"error", 1}, {"Debug", 4},
                                               {"default", 5}, {"ERR", -1},  {nullptr, -1}};
  for (const auto& [name, level] : names) EXPECT_EQ(GTraceProgram::FindLevelId(name), level);

  const auto set = [](int module, int level) {
    // Starts at 1, a value no case expects, so a callback that never ran would show.
    int result = 1;
    GTraceSingleThread::SetTraceLevel(
        module, level, [](void* arg, int err) { *static_cast<int*>(arg) = err; }, &result);
    return result;
  };
  // The 5 that FindLevelId gives for "default" is not a level that can be set.
  EXPECT_THAT((std::vector{set(50, 3), set(-1, 3), set(0, 5), set(0, -1)}), testing::Each(-EINVAL));
  EXPECT_EQ(set(35, 4), 0);
  EXPECT_TRUE(ModuleInfo[Module::Client].Wants(TraceLevel::Debug));
  EXPECT_THAT(stderr_.Text(), HasSubstr("SetTrace(35, 4)"));
}

TEST(TraceIds, EachModulePrintsItsOwnKind) {
  // The same 64 bits are read differently by module: NFSD has the address in the upper half, FSCK
  // in the lower half with the port above it. For Global the upper bits also decide whether
  // anything prints, as this id gives no text while the 0x4 one used earlier gave an address.
  const std::tuple<int, uint64_t, std::string> cases[] = {
      {Module::Tabletcache, -42, "Thread: -42 "},
      {Module::NFSD, 0x0A00000100000ABC, "10.0.0.1[0xabc] "},
      {Module::FSCK, 0x400000640A000001, "10.0.0.1:100 "},
      {Module::Global, 0x800000640A000001, ""},
  };
  for (const auto& [module, id, expected] : cases) {
    char text[32];
    EXPECT_EQ(ModuleInfo[module].printIDBuf(text, sizeof text, id), std::ssize(expected));
    EXPECT_EQ(text, expected);
  }
}

TEST(PrintableString, EscapesBytesAndStopsBeforeOneThatDoesNotFit) {
  // An escape takes four characters and is written whole or not at all. The first text needs 1 + 4
  // + 4 and a terminator, so it fits in 10, while a room of 9 drops the second escape. With no
  // room, not even the terminator is written.
  const std::tuple<std::string_view, size_t, std::string> cases[] = {
      {"a\n\\", 10, R"(a\x0a\x5c)"},
      {"a\n\\", 9, R"(a\x0a)"},
      {"\xff", 5, R"(\xff)"},
      {"abc", 3, "ab"},
      {"", 16, "(nil)"},
      {{}, 3, "(n"},
      {"abc", 0, "untouched"},
  };
  for (const auto& [bytes, room, expected] : cases) {
    char text[16] = "untouched";
    EXPECT_EQ(DumpPrintableString(bytes.data(), bytes.size(), text, room), expected);
  }
}

}  // namespace
}  // namespace vesk::fs
