// The main of every test binary: GoogleTest's own, except that it runs at most one test.
//
// Much of the library's state lasts as long as the process, so tests that ran side by side would
// fail for each other. CTest gives each test a process of its own; a person who runs a binary by
// hand and selects several is told how to do the same, and nothing runs.

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Not 1, which would say that tests ran and failed.
constexpr int kRefusedExitStatus = 2;

class OneTestPerProcess : public testing::EmptyTestEventListener {
 public:
  explicit OneTestPerProcess(const char* program) : program_(program) {}

  // GoogleTest has chosen the tests by now, and lists them without ever getting here.
  void OnTestProgramStart(const testing::UnitTest& unit) override {
    const int selected = unit.test_to_run_count();
    if (selected <= 1) return;
    std::fprintf(stderr,
                 "%s: %d tests were selected, but each needs a process of its own, since much of "
                 "the library's state lasts as long as the process. None was run.\n"
                 "Run them through CTest, e.g. `ctest --preset release -R 'Suite\\.'`, or one at "
                 "a time with --gtest_filter=Suite.Name (--gtest_list_tests lists them).\n",
                 program_, selected);
    std::fflush(nullptr);
    // No test has started anything that an ordinary exit would have to wait for.
    std::_Exit(kRefusedExitStatus);
  }

 private:
  const char* const program_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // GoogleTest owns its listeners.
  testing::UnitTest::GetInstance()->listeners().Append(new OneTestPerProcess(argv[0]));
  return RUN_ALL_TESTS();
}

#ifdef __SANITIZE_ADDRESS__
// The sanitizer does not see a cancellation unwind its thread, so the guard zones of the frames
// that it unwinds stay on the stack, where the sanitizer later takes them for overflows of the
// frames below; tests of several folders cancel threads. Frames kept off the stack leave none; they
// also catch uses of a frame after its return.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif
