/*
 * Starts a JVM as a child process and takes turns with it over a socket pair whose far end is the
 * child's standard input. Java writes one line to that socket for each pause and waits for a line
 * in return; RunTo and Finish first send that answer if one is due, then read on. Standard output
 * and error go to a scratch file, which Finish searches for complaints and Failure quotes. One
 * deadline, set at construction, bounds all the waiting for lines, and pid_ is negative whenever
 * there is no child left to kill or reap.
 */
#include "tests/java/harness/jvm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace vesk::test {
namespace {

using std::chrono::steady_clock;

constexpr char kHostClasses[] = BUILD_DIR "/java/java_host";
constexpr char kCaseClasses[] = BUILD_DIR "/java/java_cases";
constexpr const char* kComplaints[] = {"WARNING", "Warning:", "FATAL ERROR"};

// Removes the class from a copy in the scratch directory, so the build's own classes stay whole
// for other tests.
std::string HostClassesWithout(const std::string& name, const TempDir& scratch) {
  if (name.empty()) return kHostClasses;
  const std::string copy = scratch.Path("classes");
  std::filesystem::copy(kHostClasses, copy, std::filesystem::copy_options::recursive);
  // remove() returns false when there was no such file. Throwing then keeps a misspelt name from
  // quietly testing the complete class path.
  if (!std::filesystem::remove(copy + "/" + name + ".class")) {
    throw std::invalid_argument("there is no class " + name);
  }
  return copy;
}

// The command is taken by value because argv points into its strings. All of it is built before
// fork(), since a child of a process with threads should do little more than system calls until it
// executes.
pid_t Spawn(std::vector<std::string> command, int input, int output) {
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // If the thread that started the JVM dies, the kernel kills the JVM too, so a crashed test
  // leaves none running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_DFL);  // The JVM would keep an ignored signal ignored.
  // The descriptors passed in close on exec, but the copies made by dup2 do not, so the JVM keeps
  // just these three.
  dup2(input, STDIN_FILENO);
  dup2(output, STDOUT_FILENO);
  dup2(output, STDERR_FILENO);
  execv(argv[0], argv.data());
  // Unlike exit(), this runs no exit handlers and flushes no buffers inherited from the test.
  _exit(EXIT_FAILURE);
}

}  // namespace

Jvm::Jvm(const std::string& method, const JvmOptions& options)
    : deadline_(steady_clock::now() + kTimeLimit) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("no channel to the JVM");
  }
  channel_.reset(ends[0]);
  // Closed in this process when the constructor returns. If the test kept this end open, reading
  // the channel would never report that the JVM had ended.
  const fs::UniqueFd input(ends[1]);
  const fs::UniqueFd output(
      open(scratch_.Write("output", "").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  pid_ = Spawn(Command(method, options), input.get(), output.get());
  if (pid_ < 0) throw std::runtime_error("cannot start a JVM");
}

Jvm::~Jvm() {
  // After Finish has reaped the child, pid_ is -1, and kill(-1, ...) would signal every process
  // that the user may signal.
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  Reap();
}

std::vector<std::string> Jvm::Command(const std::string& method, const JvmOptions& options) const {
  std::string classPath = HostClassesWithout(options.without_class, scratch_) + ":" + kCaseClasses;
  if (!options.classes.empty()) classPath += ":" BUILD_DIR "/java/" + options.classes;
  std::vector<std::string> command = {JAVA_PROGRAM,
                                      "-XX:+UseSerialGC",
                                      "-XX:-UsePerfData",
                                      "-XX:ErrorFile=" + scratch_.Path("crash"),
                                      "-Djava.library.path=" BUILD_DIR,
                                      "-cp",
                                      classPath};
  if (options.checked) {
    // With one compiler thread from the start, the JVM adds no thread of its own later.
    command.insert(command.end(),
                   {"-Xcheck:jni", "-XX:TieredStopAtLevel=1", "-XX:CICompilerCount=1"});
  }
  command.insert(command.end(), options.flags.begin(), options.flags.end());
  // The java launcher takes its own options only before the main class; what follows goes to
  // Harness.
  command.insert(command.end(), {"Harness", method});
  command.insert(command.end(), options.arguments.begin(), options.arguments.end());
  return command;
}

// Nothing once the JVM has ended, or has been killed for taking too long.
std::optional<std::string> Jvm::NextLine() {
  std::string line;
  // The character is appended after the newline check, so the line comes back without its newline.
  // Reading one byte at a time leaves anything after the newline in the socket for the next call.
  for (char next = 0;; line += next) {
    // Rounded up, so that a remaining 0.3 ms becomes a wait of 1 ms rather than none. The clamp to
    // 0 below matters because a negative timeout makes poll() wait forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - steady_clock::now());
    pollfd readable = {channel_.get(), POLLIN, 0};
    if (poll(&readable, 1, std::max<int>(left.count(), 0)) == 0) {
      timed_out_ = true;
      kill(pid_, SIGKILL);
      return std::nullopt;
    }
    if (read(channel_.get(), &next, 1) != 1) return std::nullopt;
    if (next == '\n') return line;
  }
}

void Jvm::Resume(const std::string& answer) {
  // Does nothing unless Java is paused, so a test can answer a pause itself and then call RunTo
  // without a second answer being sent.
  if (!std::exchange(paused_, false)) return;
  const std::string line = answer + '\n';
  // The JVM may already be gone. MSG_NOSIGNAL keeps that from killing the test with SIGPIPE, and
  // the next read then finds the channel closed.
  send(channel_.get(), line.data(), line.size(), MSG_NOSIGNAL);
}

testing::AssertionResult Jvm::RunTo(const std::string& step) {
  Resume();
  const std::optional<std::string> line = NextLine();
  if (!line) return Failure("ended before the step " + step);
  paused_ = true;
  // A line is the step, a tab and what Java said: "created\t42" leaves "42" in said_. With the tab
  // in the comparison, "flush" does not match "flushed".
  if (!line->starts_with(step + '\t')) return Failure("paused at " + *line + ", not at " + step);
  said_ = line->substr(step.size() + 1);
  return testing::AssertionSuccess();
}

testing::AssertionResult Jvm::Finish() {
  Resume();
  if (const std::optional<std::string> line = NextLine()) return Failure("paused at " + *line);
  // This is the raw wait status, so an exit code of 1 shows as 256 and death by a signal is
  // nonzero too. The output is read only afterwards, when the JVM can write no more.
  if (const int status = Reap()) return Failure("ended with status " + std::to_string(status));
  const std::string printed = output();
  for (const char* complaint : kComplaints) {
    if (printed.find(complaint) != std::string::npos) return Failure("complained");
  }
  return testing::AssertionSuccess();
}

int Jvm::Reap() {
  // Stays -1 if waitpid() fails, which Finish then treats as a failure.
  int status = -1;
  waitpid(std::exchange(pid_, -1), &status, 0);
  return status;
}

testing::AssertionResult Jvm::Failure(const std::string& what) const {
  constexpr size_t kCrashReportHead = 4000;
  return testing::AssertionFailure()
         << "the JVM " << (timed_out_ ? "ran out of time and " : "") << what << ":\n"
         << output() << scratch_.Read("crash").substr(0, kCrashReportHead);
}

}  // namespace vesk::test
