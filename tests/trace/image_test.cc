/*
 * Tests decoding of trace buffers saved as raw bytes in a file. The fixture links four entries in
 * memory, Load writes them out and gives the decoder their offsets, Decode prints them oldest
 * first through a separate file of formats, and NewestFirst follows the back links. Load has to
 * come first, since the other two work on the buffer it sets. The closing test passes raw words
 * straight to PrintData, with no image.
 */
#include <cstring>
#include <random>

#include "tests/trace/trace_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// An image of entries that each hold one number, written field by field as another process would.
class TraceImage : public test::TraceFixture {
 protected:
  struct Saved {
    TraceEntry head;
    uint64_t number;
  };
  static constexpr uint32_t kStride = sizeof(Saved);
  static constexpr uint32_t kEntries = 4;
  static constexpr uint32_t kSize = kEntries * kStride;

  struct Decoded {
    int result;
    std::vector<std::string> messages;
  };

  TraceImage() {
    for (uint32_t i = 0; i < kEntries; ++i) {
      // Offsets count bytes from the start of the image, so entry 2 has next 3 * kStride and prev
      // 1 * kStride. The fmt values are keys into the format file, 0x1000 for even entries and
      // 0x1001 for odd ones.
      saved_[i] = {{.level = TraceLevel::Info,
                    .module = Module::Client,
                    .length = 1,
                    .type = 1,
                    .source = {0, 1},
                    .nextEntry = (i + 1) * kStride,
                    .prevEntry = i == 0 ? 0 : (i - 1) * kStride,
                    .timestamp = {},
                    .userDefID = 5,
                    .fmt = reinterpret_cast<const char*>(0x1000 + i % 2)},
                   i};
    }
  }

  // The defaults describe an image that never wrapped: the newest entry is the last one, writing
  // would go on at kSize, and a lastEntry of 0 means there is no older chain.
  int Load(uint32_t current = kSize, uint32_t prev = kSize - kStride, uint32_t lastEntry = 0) {
    const std::string file = dir_.Write("image", {reinterpret_cast<char*>(saved_.data()), kSize});
    return decoder_.SetBuffer(file.c_str(), kSize, current, 0, prev, lastEntry);
  }

  // The blank line in the default text counts towards lines, which is why two formats need 3.
  Decoded Decode(std::string_view formats = "0x1001 odd %d\n\n0x1000 even %d", uint32_t lines = 3) {
    const std::string file = dir_.Write("formats", formats);
    const test::CapturedStdout output;
    const int result = decoder_.Dump(file.c_str(), lines);
    return {result, Messages(output.Text())};
  }

  std::vector<std::string> NewestFirst() {
    char text[2000];
    decoder_.Print(text, sizeof text);
    return Messages(text);
  }

  std::array<Saved, kEntries> saved_;
  GTraceSingleThread decoder_;
};

TEST_F(TraceImage, IsDecodedWithItsFormatFileAnyNumberOfTimes) {
  ASSERT_EQ(Load(), 0);
  EXPECT_THAT(NewestFirst(), ElementsAre("", "", "", ""));
  for (int round = 0; round < 2; ++round) {
    const Decoded decoded = Decode();
    EXPECT_EQ(decoded.result, 0);
    EXPECT_THAT(decoded.messages, ElementsAre("even 0", "odd 1", "even 2", "odd 3"));
  }
}

TEST_F(TraceImage, TheOlderChainOfAWrappedImageFollowsTheNewer) {
  // Entry 1 is the newest and leads back to 0; lastEntry then leads to 3, and from there to 2.
  ASSERT_EQ(Load(/*current=*/2 * kStride, /*prev=*/kStride, /*lastEntry=*/3 * kStride), 0);
  EXPECT_EQ(Decode().result, 0);
  EXPECT_THAT(NewestFirst(), ElementsAre("odd 1", "even 0", "odd 3", "even 2"));
}

TEST_F(TraceImage, MissingFormatsAreReported) {
  ASSERT_EQ(Load(), 0);
  EXPECT_THAT(Decode("0x1000 a\n0x1001 b\n", 3),
              testing::FieldsAre(EINVAL, ElementsAre(HasSubstr("read 3 lines instead read 2"))));
  EXPECT_THAT(Decode("0x1000 even %d\n", 1),
              testing::FieldsAre(
                  EINVAL, ElementsAre("even 0", "No fmt string found for 0x1001",
                                      "-------- Format String Dump --------", "0x1000 even %d")));
}

TEST_F(TraceImage, IsRefusedWhenShortOrWhenAnOffsetLiesOutside) {
  // current may equal kSize, as it does by default, but prev and lastEntry must point at an entry,
  // so for them kSize is already outside.
  EXPECT_EQ(Load(kSize + 8), EINVAL);
  EXPECT_EQ(Load(kSize, kSize), EINVAL);
  EXPECT_EQ(Load(kSize, 0, kSize), EINVAL);
  EXPECT_EQ(decoder_.SetBuffer(dir_.Path("image").c_str(), kSize + 1, kSize, 0, 0, 0), EINVAL);
  EXPECT_EQ(decoder_.SetBuffer(dir_.Path("missing").c_str(), kSize, kSize, 0, 0, 0), EINVAL);
  EXPECT_FALSE(decoder_.buffer().IsAllocated());
}

TEST_F(TraceImage, DecodingStopsAtADamagedEntry) {
  // Load accepts every one of these, as the damage shows only when the walk reaches entry 1, after
  // entry 0 has printed. The first makes entry 1 its own successor, which would loop forever if
  // followed.
  void (*const damages[])(TraceEntry&) = {
      [](TraceEntry& e) { e.nextEntry = kStride; },
      [](TraceEntry& e) { e.nextEntry = kSize + 8; },
      [](TraceEntry& e) { e.length = 255; },
      [](TraceEntry& e) { e.level = TraceLevel::Total; },
      [](TraceEntry& e) { e.module = Module::Total; },
      [](TraceEntry& e) { e.source.fileId = FileId::Total + 1; },
  };
  const Saved sound = saved_[1];
  for (const auto damage : damages) {
    saved_[1] = sound;
    damage(saved_[1].head);
    ASSERT_EQ(Load(), 0);
    EXPECT_THAT(Decode(), testing::FieldsAre(EINVAL, ElementsAre("even 0")));
  }
}

TEST_F(TraceImage, NoMutationMakesTheDecoderFaultOrLoop) {
  std::mt19937 random(1);
  const auto sound = saved_;
  for (int round = 0; round < 500; ++round) {
    saved_ = sound;
    for (int i = 0; i < 6; ++i)
      reinterpret_cast<uint8_t*>(saved_.data())[random() % kSize] = random();
    ASSERT_EQ(Load(), 0);
    EXPECT_THAT(Decode().result, testing::AnyOf(0, EINVAL));
    EXPECT_LE(NewestFirst().size(), kEntries);
  }
}

TEST(TraceMessage, NeverTrustsTheFormatToMatchTheWords) {
  uint64_t words[9];
  std::memset(words, 'x', kTraceSlotBytes);  // A slot with no terminator, then a number.
  words[8] = 7;
  const std::string slot(63, 'x');
  // A conversion that is unsupported or has no argument left is copied as it stands, and a
  // precision of 99 still stops at the 63 characters of the slot. With %.3hhx the word of x bytes
  // narrows to 0x78 and pads to 078. The last four rows print nothing, because their type and
  // length are refused.
  const std::tuple<uint8_t, uint8_t, const char*, std::string> cases[] = {
      {17, 9, "%s %d", slot + " 7"},
      {17, 9, "%n %f %1$s %d %d %", "%n %f %1$s 7 %d %"},
      {17, 9, "%.99s %s", slot + " %s"},
      {17, 9, "%*d", "%*d"},
      {1, 1, "%s %.3hhx", "%s 078"},
      {23, 9, "%d", ""},
      {2, 1, "%d", ""},
      {18, 9, "%s", ""},
      {21, 8, "%s", ""},
  };
  for (const auto& [type, length, format, expected] : cases) {
    char text[200];
    EXPECT_EQ(GTraceSingleThread::PrintData(text, sizeof text, type, length, format, words),
              std::ssize(expected));
    EXPECT_EQ(text, expected) << format;
  }
}

}  // namespace
}  // namespace vesk::fs
