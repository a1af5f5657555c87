/*
 * Tests where trace lines end up on disk: how a size budget becomes a set of files, how they
 * rotate, and what happens when rotation fails. Most tests fill a file with 1 MiB of newlines, so
 * that it is due for rotation, and then record one error, which forces the size check at once. The
 * line must survive in the new file, the old file or standard error. Other tests cover file
 * permissions, streams owned by a caller and descriptors inherited by child programs.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/allocations/allocations.h"
#include "tests/trace/trace_fixture.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::HasSubstr;

class LogFile : public test::TraceFixture {
 protected:
  static constexpr uint32_t kFiveFilesOfOneMiB = 3;

  // With no umask, files made by the tests keep their full 0666, and a mode of 0600 can come only
  // from the code under test.
  LogFile() { umask(0); }

  static mode_t Permissions(const std::string& path) {
    return static_cast<mode_t>(std::filesystem::status(path).permissions());
  }

  const std::string log_ = dir_.Path("log");
  const std::string oneMiB_ = std::string(1 << 20, '\n');
};

TEST_F(LogFile, TheBudgetIsSpreadOverAtLeastFiveFiles) {
  // Budgets are in MiB and each file is held to 2048. A budget of 1024 gives 1024 / 5 = 204 per
  // file, rounded down, while 20480 would need 4096 in each of five files, so the number of files
  // grows to 10 instead.
  EXPECT_THAT(LogStream::Limits::For(3), FieldsAre(5, 1));
  EXPECT_THAT(LogStream::Limits::For(1024), FieldsAre(5, 204));
  EXPECT_THAT(LogStream::Limits::For(10240), FieldsAre(5, 2048));
  EXPECT_THAT(LogStream::Limits::For(20480), FieldsAre(10, 2048));
}

TEST_F(LogFile, RotationKeepsFivePrivateFilesWithNoLineLostOrDoubled) {
  constexpr int kLines = 65'000;  // The size is tested every 10,001 lines.
  StartTracing(kDefaultTraceBufferSize, log_.c_str(), kFiveFilesOfOneMiB);
  GT.SetHeader(nullptr, 0, 0, 0, "fileclient", nullptr);
  for (int i = 0; i < kLines; ++i) {
    clock_.Advance(100us);
    TRACE_INFO(Client, "%060d", i);
  }
  GT.Dump(true);

  // Each block of 10,001 lines outgrows 1 MiB, so 65,000 lines rotate six times and fill seven
  // files in turn. Five are kept, so the first two blocks are gone and the oldest line left is
  // 20,002. The suffixes run from oldest to newest, which lets one counter check the lines across
  // all files.
  int expected = 2 * 10'001;
  for (const char* suffix : {".4", ".3", ".2", ".1", ""}) {
    EXPECT_EQ(Permissions(log_ + suffix), 0600U);
    const std::vector<std::string> lines = Messages(test::ReadFile(log_ + suffix));
    ASSERT_THAT(lines.at(0), HasSubstr("Program: fileclient"));
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(std::stoi(lines[i]), expected++);
  }
  EXPECT_EQ(expected, kLines);
  EXPECT_FALSE(std::filesystem::exists(log_ + ".5"));
}

TEST_F(LogFile, AFailedRotationGoesOnInTheSameFile) {
  dir_.Write("log", oneMiB_, 0666);
  // A directory that is not empty stands at each backup name, so no rename onto it can succeed.
  for (const char* name : {"log.1/x", "log.2/x", "log.3/x", "log.4/x"}) dir_.Write(name, "");
  StartTracing(kDefaultTraceBufferSize, log_.c_str(), kFiveFilesOfOneMiB);
  TRACE_ERROR(Client, "kept");
  EXPECT_THAT(stderr_.Text(), HasSubstr("Failed to rotate logfile " + log_));
  EXPECT_THAT(Messages(dir_.Read("log").substr(oneMiB_.size())), ElementsAre("kept"));
  EXPECT_EQ(Permissions(log_), 0600U);
}

// Wherever the rotation that an error forces runs out of memory, the error is printed and the
// tracer is free for the next line: a tracer never throws, and never stays locked.
TEST_F(LogFile, ARotationThatFindsNoMemoryIsPutOff) {
  const TraceStatement error{.fileId = FileId::Of(__FILE__),
                             .line = __LINE__,
                             .module = Module::Client,
                             .level = TraceLevel::Err,
                             .type = TraceShape::kNoArguments,
                             .uid = 0,
                             .fmt = "kept"};
  // Each round fails a later allocation. The loop ends at the first n that is never reached, when
  // every allocation made by Record has had its turn to fail.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("when the allocation " + std::to_string(n) + " failed");
    dir_.Write("log", oneMiB_);
    // Left behind, with the thread that waits for it, if that thread never returns.
    const auto tracer = std::make_shared<GTraceSingleThread>();
    ASSERT_EQ(tracer->Initialize(kDefaultTraceBufferSize, GTraceMode::DEFAULT, true, log_.c_str(),
                                 kFiveFilesOfOneMiB),
              0);
    bool failed = false;
    {
      const test::FailingAllocation failing(n);
      EXPECT_NO_THROW(tracer->Record(error, {}));
      failed = failing.Failed();
    }
    // The future of a packaged_task does not wait in its destructor, unlike one from std::async,
    // so a thread stuck on the lock fails the test after 10 seconds instead of hanging it.
    std::packaged_task<void()> next([tracer, error] { tracer->Record(error, {}); });
    const std::future<void> traced = next.get_future();
    std::thread(std::move(next)).detach();
    ASSERT_EQ(traced.wait_for(10s), std::future_status::ready) << "the tracer stayed locked";
    // The first line is lost only when there was no memory for the tracer's buffer.
    const std::string text = dir_.Read("log");
    const std::vector<std::string> lines = Messages(text.substr(text.find_first_not_of('\n')));
    EXPECT_THAT(std::count(lines.begin(), lines.end(), "kept"), testing::AnyOf(1, 2));
    EXPECT_EQ(lines.back(), "kept");
    if (!failed) break;
  }
}

TEST_F(LogFile, LinesGoToStandardErrorOnceTheLogCannotBeCreated) {
  const std::string log = dir_.Write("gone/log", oneMiB_);
  StartTracing(kDefaultTraceBufferSize, log.c_str(), kFiveFilesOfOneMiB);
  // With the directory gone, both the rename and the creation of a new log fail, which leaves
  // standard error as the last resort.
  std::filesystem::remove_all(dir_.Path("gone"));
  TRACE_ERROR(Client, "kept");
  EXPECT_THAT(Printed(), ElementsAre(HasSubstr("Failed to rotate"),
                                     HasSubstr("Failed to create log file"), "kept"));
  EXPECT_EQ(GTraceSingleThread().Initialize(log.c_str(), kDefaultMaxLogSize), EINVAL);
}

TEST_F(LogFile, RotationLeavesACallersStreamOpen) {
  const std::string path = dir_.Write("callers", oneMiB_, 0666);
  const UniqueFile callers(std::fopen(path.c_str(), "a"));
  // Taken while the stream is surely open, as fileno on a closed stream would be undefined. fstat
  // then shows whether the descriptor outlived the rotation.
  const int fd = fileno(callers.get());
  StartTracing(kDefaultTraceBufferSize, log_.c_str(), kFiveFilesOfOneMiB);
  tracer().SetFile(callers.get());
  TRACE_ERROR(Client, "rotates");
  EXPECT_THAT(Messages(dir_.Read("log")), ElementsAre("rotates"));
  EXPECT_EQ(Permissions(path), 0600U);
  struct stat status;
  ASSERT_EQ(fstat(fd, &status), 0);
  EXPECT_EQ(status.st_size, std::ssize(oneMiB_));
}

TEST_F(LogFile, IsNotInheritedByProgramsThatTheHostRuns) {
  LogStream stream(stderr);
  ASSERT_EQ(stream.OpenLogFile(log_.c_str(), kFiveFilesOfOneMiB), 0);
  EXPECT_EQ(fcntl(fileno(stream.get()), F_GETFD), FD_CLOEXEC);
  // Rotation opens another file, so the flag has to be set again.
  ASSERT_TRUE(stream.RotateLog());
  EXPECT_EQ(fcntl(fileno(stream.get()), F_GETFD), FD_CLOEXEC);
}

TEST_F(LogFile, OnlyRegularFilesAreMadePrivate) {
  const std::string path = dir_.Path("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  // Opening for both reading and writing keeps fopen from waiting for a peer at the other end of
  // the pipe.
  const UniqueFile pipe(std::fopen(path.c_str(), "r+"));
  GTraceSingleThread().SetFile(pipe.get());
  EXPECT_EQ(Permissions(path), 0666U);
}

}  // namespace
}  // namespace vesk::fs
