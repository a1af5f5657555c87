/*
 * Installs the built client library into a temporary directory and tests it as a dependent program
 * meets it: through the symbols it exports, and through C programs compiled with pkg-config and
 * with CMake. Each step is a shell command run in that directory, and one that fails throws, which
 * ends the test. The programs run as processes of their own and read back what the test has
 * written through the API.
 */
#include <cstdio>

#include "tests/libhdfs/api_fixture.h"

namespace vesk::fs::libhdfs {
namespace {

// The standard output of a shell command. Throws if that fails.
std::string Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  // Reading to the end before pclose() keeps the command from blocking on a full pipe.
  for (int c; pipe != nullptr && (c = std::fgetc(pipe)) != EOF;) output += static_cast<char>(c);
  if (pipe == nullptr || pclose(pipe) != 0) throw std::runtime_error(command + "\n" + output);
  return output;
}

class Installed : public Api {
 protected:
  Installed() { InPrefix("cmake --install '" BUILD_DIR "' --prefix \"$PWD\""); }

  std::string InPrefix(const std::string& command) {
    return Shell("cd '" + prefix_.path() + "' && " + command);
  }

  test::TempDir prefix_;
};

TEST_F(Installed, TheLibraryIsVersionedAndExportsWhatTheHeaderDeclares) {
  EXPECT_THAT(InPrefix("objdump -p " LIB_DIR "/libVeskClient.so"),
              testing::ContainsRegex("SONAME +libVeskClient.so.1\n"));
  const auto names = [&](const std::string& command) {
    return test::SplitLines(InPrefix(command + " | grep -oE '\\bhdfs\\w+\\(' | sort"));
  };
  // sed puts a parenthesis after each symbol, so that one pattern finds both symbols and
  // declarations.
  const auto exported = names("nm -DC --defined-only " LIB_DIR "/libVeskClient.so | sed 's/$/(/'");
  EXPECT_EQ(exported.size(), 52u);
  EXPECT_EQ(exported, names("cc -E include/vesk/hdfs.h"));
}

TEST_F(Installed, CProgramsBuiltEitherWayReadWhatAnotherProcessWrote) {
  InPrefix("cc -std=c99 -pedantic -Wall -Wextra -Wstrict-prototypes -Werror " CONSUMER_FLAGS
           " '" CONSUMER_DIR "/cat.c' -o cat $(PKG_CONFIG_PATH=" LIB_DIR
           "/pkgconfig pkg-config --cflags --libs vesk-client)");
  InPrefix("cmake -G Ninja -S '" CONSUMER_DIR
           "' -B consumer -DCMAKE_PREFIX_PATH=\"$PWD\" "
           "-DCMAKE_C_FLAGS=" CONSUMER_FLAGS " && cmake --build consumer");

  const std::string data = test::RandomBytes(1'000'000);
  const hdfsFile file = Open("/a/b/f", O_WRONLY, 131072);
  // Pieces of 1, 7, 25, 79 bytes and so on; substr() cuts the last one short.
  for (size_t done = 0, piece = 1; done < data.size(); done += piece, piece = piece * 3 + 4) {
    ASSERT_GT(Write(file, std::string_view(data).substr(done, piece)), 0);
  }
  Close(file);

  EXPECT_TRUE(InPrefix("LD_LIBRARY_PATH=" LIB_DIR " ./cat /a/b/f") == data);
  EXPECT_TRUE(InPrefix("consumer/cat /a/b/f") == data);
}

}  // namespace
}  // namespace vesk::fs::libhdfs
