// The decoder of saved trace buffers, with an image and a file of formats that need not match.

#include <cerrno>
#include <cstring>

#include "fs/common/trace/gtrace_single_thread.h"
#include "tests/fuzz/fuzzer.h"

namespace vesk::fuzz {
namespace {

using fs::TraceEntry;
using fs::TraceShape;

// Two entries of one shape, which share the format at address 1.
Seed Image(uint8_t type, uint8_t words, const std::string& format) {
  const uint32_t stride = TraceEntry::SizeFor(words);
  std::string image;
  // Each entry holds the offset at which it ends: the first starts at 0 and ends at stride, the
  // second ends at 2 * stride.
  for (const uint32_t next : {stride, 2 * stride}) {
    const TraceEntry entry = {.level = fs::TraceLevel::Info,
                              .module = fs::Module::Client,
                              .length = words,
                              .type = type,
                              .source = {0, 1},
                              .nextEntry = next,
                              .prevEntry = 0,
                              .timestamp = {next, 0},
                              .userDefID = 0,
                              .fmt = reinterpret_cast<const char*>(1)};
    // The resize pads the entry with 'w' up to that offset, and this padding serves as its
    // argument words.
    image.append(reinterpret_cast<const char*>(&entry), sizeof entry).resize(next, 'w');
  }
  // Examine reads these four numbers back in the same order, then the line count, the formats and
  // the image. The "0x1" before the format matches the fmt address in both entries.
  const Seed offsets = Seed().Short(image.size()).Short(0).Short(stride).Short(0);
  return Seed().Then(offsets).Byte(1).Text("0x1 " + format).Rest(image);
}

}  // namespace

// The word counts fit the formats: a string takes kSlot words and a number one, so a number with
// two strings takes 2 * kSlot + 1. The five conversions of the second image take five words.
std::vector<Seed> Seeds() {
  constexpr uint8_t kSlot = fs::kTraceSlotWords;
  return {Image(TraceShape::kNoArguments, 0, "100%% plain"), Image(5, 5, "%d %-8llu %#.4hx %c %p"),
          Image(TraceShape::kStringThenNumbers, kSlot + 1, "%10.5s %ld"),
          Image(TraceShape::kNumbersThenTwoStrings, 2 * kSlot + 1, "%zu %s %s"),
          Image(TraceShape::kFourStrings, 4 * kSlot, "%s %s %s %s")};
}

void Examine(Input& input) {
  // A braced list is evaluated from left to right, so the input's numbers land in a fixed order.
  const fs::TraceBuffer::Offsets at = {input.Short(), input.Short(), input.Short(), input.Short()};
  const uint32_t lines = input.Byte();
  const MemoryFile formats(input.Text());
  const std::string_view bytes = input.Rest();
  const MemoryFile image(bytes);

  fs::GTraceSingleThread decoder;
  if (decoder.SetBuffer(image.path(), bytes.size(), at.current, at.next, at.prev, at.lastEntry)) {
    return;
  }
  const int err = decoder.Dump(formats.path(), lines);
  // Malformed data may be refused with EINVAL; any other error counts as a finding.
  VESK_ASSERT(err == 0 || err == EINVAL);

  char text[400];
  const int length = decoder.Print(text, sizeof text);
  // The length may be as much as 400, but the text has to end inside the buffer, so at most 399
  // characters come before its terminator.
  VESK_ASSERT(length >= 0 && length <= std::ssize(text) && std::strlen(text) < sizeof text);
}

}  // namespace vesk::fuzz
