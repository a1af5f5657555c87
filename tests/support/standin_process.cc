/*
 * Runs a server program as a child process, waits on a pipe for its ready line, and ends it with
 * SIGTERM.
 */
#include "tests/support/standin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "fs/common/base/unique_fd.h"

namespace vesk::test {

StandinProcess::StandinProcess(const std::string& program, std::vector<std::string> options) {
  options.insert(options.begin(), {program, "--home", home_.path()});
  // These pointers lead into the strings of `options`, which must not change again before execv.
  std::vector<char*> argv;
  for (std::string& option : options) argv.push_back(option.data());
  argv.push_back(nullptr);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for " + program);
  const fs::UniqueFd output(ends[0]);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // so that a test that crashes leaves no server behind
    dup2(ends[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(EXIT_FAILURE);
  }
  // With the parent's copy of the write end closed, a child that dies early gives end of file
  // instead of a hang.
  close(ends[1]);

  char line[16] = {};
  if (read(output.get(), line, sizeof line - 1) <= 0 || std::string_view(line) != "ready\n") {
    // A constructor that throws gets no destructor call, so the child has to be ended here.
    Stop();
    throw std::runtime_error(program + " did not start");
  }
}

bool StandinProcess::Stop() {
  // Forgetting the pid first makes a second call, such as the destructor's, signal nothing and
  // return false.
  const pid_t pid = std::exchange(pid_, -1);
  int status = -1;
  return pid > 0 && kill(pid, SIGTERM) == 0 && waitpid(pid, &status, 0) == pid && status == 0;
}

}  // namespace vesk::test
