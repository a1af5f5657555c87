// Runs one static Java method in a JVM of its own, which loads the shipped library. The test keeps
// the cluster, and the two take turns: Java runs until it calls Harness.pause().
//
//   TestCluster cluster;                             static void reportsAFullDisk() {
//   Jvm jvm("DataCases.reportsAFullDisk");             Session s = new Session();
//   ASSERT_TRUE(jvm.RunTo("created"));                 long file = s.create("/f");
//   cluster.On(Writes()).Status(ENOSPC);               Harness.pause("created");
//   EXPECT_TRUE(jvm.Finish());                         ...
//
// The JVM inherits the environment, and so finds the installation of a TestCluster made before it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fs/common/base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

struct JvmOptions {
  std::vector<std::string> arguments = {};  // For the method, which takes that many Strings.
  std::vector<std::string> flags = {};      // For the JVM.
  std::string without_class = {};           // Left off the class path: "com/vesk/...".
  std::string classes = {};  // A further target of vesk_java_classes() for the class path.
  bool checked = true;       // Checked JNI, and quick start-up instead of top speed.
};

class Jvm {
 public:
  // From its start to its end.
  static constexpr std::chrono::seconds kTimeLimit{120};

  // `method` is "Class.method". It starts at once.
  explicit Jvm(const std::string& method, const JvmOptions& options = {});
  Jvm(const Jvm&) = delete;
  Jvm& operator=(const Jvm&) = delete;
  // Kills a JVM that has not finished.
  ~Jvm();

  // Lets Java run until its next pause, which must be `step`.
  [[nodiscard]] testing::AssertionResult RunTo(const std::string& step);
  // What Java said with that pause.
  const std::string& said() const { return said_; }
  // Ends the pause, whose result is `answer`, and does not wait.
  void Resume(const std::string& answer = "");

  // Lets Java run to its end. The method must return, the JVM must then exit by itself, and checked
  // JNI must have had nothing to say.
  [[nodiscard]] testing::AssertionResult Finish();

  // Both streams so far. The library's traces may wait in a buffer until the end.
  std::string output() const { return scratch_.Read("output"); }

 private:
  std::vector<std::string> Command(const std::string& method, const JvmOptions& options) const;
  std::optional<std::string> NextLine();
  int Reap();
  testing::AssertionResult Failure(const std::string& what) const;

  const std::chrono::steady_clock::time_point deadline_;
  TempDir scratch_;
  fs::UniqueFd channel_;  // The other end is the JVM's standard input.
  pid_t pid_ = -1;
  bool paused_ = false;
  bool timed_out_ = false;
  std::string said_;
};

// For a method that never pauses.
[[nodiscard]] inline testing::AssertionResult RunJava(const std::string& method,
                                                      const JvmOptions& options = {}) {
  return Jvm(method, options).Finish();
}

}  // namespace vesk::test
