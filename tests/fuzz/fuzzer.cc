/*
 * Connects libFuzzer's two entry points to the Seeds() and Examine() that each fuzzer defines, and
 * backs MemoryFile with an anonymous file in memory.
 */
#include "tests/fuzz/fuzzer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>

namespace vesk::fuzz {
namespace {

void WriteSeeds(const std::filesystem::path& corpus) {
  int number = 0;
  for (const Seed& seed : Seeds()) {
    std::ofstream(corpus / ("seed-" + std::to_string(++number))) << seed.bytes();
  }
}

}  // namespace

MemoryFile::MemoryFile(std::string_view contents)
    : fd_(memfd_create("fuzz", MFD_CLOEXEC)), path_("/proc/self/fd/" + std::to_string(fd_.get())) {
  VESK_ASSERT(write(fd_.get(), contents.data(), contents.size()) == std::ssize(contents));
}

}  // namespace vesk::fuzz

// libFuzzer calls this once, before it reads the corpus, so seeds written to a directory on the
// command line take part in the same run.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (const char* argument : std::span(*argv, *argc)) {
    if (std::filesystem::is_directory(argument)) vesk::fuzz::WriteSeeds(argument);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::fuzz::Input input({reinterpret_cast<const char*>(data), size});
  vesk::fuzz::Examine(input);
  return 0;
}
