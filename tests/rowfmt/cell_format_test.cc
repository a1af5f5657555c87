/*
 * Pins the byte format of a row's columns from three sides: the encoder must produce given bytes,
 * the decoder must report their tokens or refuse them, and the parser must step through them. One
 * sample blob, kEveryToken, serves both as the encoder's expected output and as the decoder's
 * input. Describe runs the decoder and renders its callbacks as text, so that order, values and
 * failure are compared in one string. The CellEncoder fixture collects what the encoder emits in
 * blob_.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fs/common/rowfmt/rowcoldecoder.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/common/rowfmt/rowcolparser.h"

namespace vesk::fs {
namespace {

using namespace std::string_literals;

// clang-format off
const std::string kEveryToken =
    "\x84"
    "\x01\0" "q"
      "\x10" "\x05\0\0\0\0\0\0\0" "\x03" "xyz"
      "\x94" "\xfe\xff\xff\xff\xff\xff\xff\xff"
    "\0\0"
      "\x08" "\x02\x01\0\0\0\0\0\0" "\x01\0\0\0" "\x02\0\0\0" "\x03\0\0\0"
      "\x81" "\xff\xff\xff\xff\xff\xff\xff\x7f"s;
// clang-format on

void Append(void* text, const std::string& more) { *static_cast<std::string*>(text) += more; }

// The blob's tokens as text, with a final '!' if it is malformed.
std::string Describe(const std::string& blob) {
  using std::to_string;
  // The lambdas capture nothing, so the text they build reaches them as the `out` pointer given to
  // Decode.
  static constexpr RowColDecoder::TokenCallbacks kCallbacks{
      [](void* out, const char* name, size_t len) { Append(out, std::string(name, len) + ":"); },
      [](void* out, int64_t v, bool last) { Append(out, (last ? "last@" : "@") + to_string(v)); },
      [](void* out) { Append(out, " delete;"); },
      [](void* out, uint32_t cid, uint32_t cinum, uint32_t uniq) {
        Append(out, " " + to_string(cid) + "." + to_string(cinum) + "." + to_string(uniq) + ";");
      },
      [](void* out, const char* data, size_t len) {
        Append(out, "=" + std::string(data, len) + ";");
      },
      [](void* out, int64_t version) { Append(out, " delete " + to_string(version) + ";"); }};
  RowColDecoder decoder;
  decoder.Init(&kCallbacks);
  const std::vector<char> exact(blob.begin(), blob.end());  // So that a sanitizer sees overruns.
  std::string text;
  // Tokens reported before the fault stay in front of the mark, so a lone "!" means that no
  // callback ran.
  if (decoder.Decode(exact.data(), exact.size(), &text) != 0) text += "!";
  return text;
}

class CellEncoder : public testing::Test {
 protected:
  CellEncoder() {
    encoder_.Init(
        [](void* out, const char* data, size_t len) {
          // Built from pointer and length, since the data may contain zero bytes.
          Append(out, {data, len});
        },
        &blob_);
  }

  RowColEncoder encoder_;
  std::string blob_;
};

TEST_F(CellEncoder, WritesEveryTokenByteForByte) {
  // A braced list is evaluated from left to right, so the calls run in the order of the tokens.
  // The type byte stands before the version yet depends on the call after PutValue: PutValue(-2,
  // true) and PutDeleteExact() give 94, which is 14 with the flag 80 for the last value, then -2
  // in eight bytes.
  for (int result :
       {encoder_.PutColumn("q", 1), encoder_.PutValue(5, false), encoder_.PutBinary("xyz", 3),
        encoder_.PutValue(-2, true), encoder_.PutDeleteExact(), encoder_.PutColumn("", 0),
        encoder_.PutValue(258, false), encoder_.PutExtFile(1, 2, 3),
        encoder_.PutValue(kRowColDefaultVersion, true), encoder_.PutDelete()}) {
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(blob_, kEveryToken);
}

TEST_F(CellEncoder, ARowDeleteHasNoMapByteAndTakesNoColumn) {
  EXPECT_EQ(encoder_.BuildRowDelete(7), 0);
  EXPECT_EQ(encoder_.PutColumn("q", 1), -1);
  // Type 01 with the last flag 80, then version 7, lowest byte first.
  EXPECT_EQ(blob_, "\x81\x07\0\0\0\0\0\0\0"s);
  EXPECT_EQ(Describe(blob_), "last@7 delete;");
}

TEST_F(CellEncoder, PicksTheNarrowestLengthPrefix) {
  const struct {
    size_t length;
    char type;
    // The literals that contain zeros need the `s` suffix: without it "\0\x01" would end at its
    // first byte.
    std::string prefix;
  } cases[] = {{0, '\x90', "\0"s},
               {255, '\x90', "\xff"},
               {256, '\x91', "\0\x01"s},
               {65535, '\x91', "\xff\xff"},
               {65536, '\x92', "\0\0\x01\0"s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string value(c.length, 'v');
    blob_.clear();
    // Starts a new blob: without it the next column would follow without the leading 84, as the
    // second column in kEveryToken does.
    encoder_.Reset();
    ASSERT_EQ(encoder_.PutColumn("q", 1), 0);
    ASSERT_EQ(encoder_.PutValue(0, true), 0);
    ASSERT_EQ(encoder_.PutBinary(value.data(), value.size()), 0);
    // Compared inside EXPECT_TRUE, so a failure does not print values of up to 64 KiB.
    EXPECT_TRUE(blob_ == "\x84\x01\0q"s + c.type + std::string(8, '\0') + c.prefix + value);
    EXPECT_TRUE(Describe(blob_) == "q:last@0=" + value + ";");
  }
}

TEST_F(CellEncoder, ARefusedCallWritesNoPartOfItsToken) {
  for (int result : {encoder_.PutValue(1, true), encoder_.PutBinary("v", 1), encoder_.PutDelete(),
                     encoder_.PutDeleteExact(), encoder_.PutExtFile(1, 2, 3)}) {
    EXPECT_EQ(result, -1);
  }
  EXPECT_EQ(blob_, "");

  // A column's length has two bytes, so 65535 is the most. The map byte 84 belongs to the blob and
  // not to the refused token, and stays.
  EXPECT_EQ(encoder_.PutColumn("", 65536), -1);
  EXPECT_EQ(blob_, "\x84");

  // Refused since the map byte is already out. The next column is still taken, and adds no second
  // 84.
  EXPECT_EQ(encoder_.BuildRowDelete(1), -1);
  EXPECT_EQ(encoder_.PutColumn("q", 1), 0);
  EXPECT_EQ(encoder_.PutColumn("r", 1), -1);
  // One more than a four-byte length can hold. The pointer has nothing like that behind it, so the
  // call must refuse before it reads.
  EXPECT_EQ(encoder_.PutBinary("", size_t{1} << 32), -1);
  EXPECT_EQ(blob_, "\x84\x01\0q"s);
}

TEST(CellDecoder, ReportsEveryTokenInOrder) {
  // The empty column name shows as a bare ":". Only the exact delete is given its version again,
  // here -2.
  EXPECT_EQ(Describe(kEveryToken),
            "q:@5=xyz;last@-2 delete -2;:@258 1.2.3;last@9223372036854775807 delete;");
}

TEST(CellDecoder, AcceptsAnEndOnlyAfterTheLastValueOfAColumn) {
  // 1 is the map byte alone. 26 adds column q (3 bytes), the value at 5 (13) and the last one at
  // -2 (9). 17 is no end, as the value at 5 is not marked last.
  const std::set<size_t> ends{1, 26, kEveryToken.size()};
  for (size_t length = 0; length <= kEveryToken.size(); ++length) {
    // Exactly one of the two must hold: the prefix is malformed, or its length is a valid end.
    EXPECT_NE(Describe(kEveryToken.substr(0, length)).ends_with('!'), ends.contains(length))
        << length;
  }
}

TEST(CellDecoder, RefusesUnknownTypesAndLengthsBeyondTheBlob) {
  const std::string version(8, '\0');
  // Each has a whole version, so none is refused for lacking one. The last has a known type, but
  // announces 4294967295 bytes where none follow.
  for (const std::string& blob : {"\x80" + version, "\x82" + version, "\x93" + version,
                                  "\x95" + version, "\x92" + version + "\xff\xff\xff\xff"}) {
    EXPECT_EQ(Describe(blob), "!");
  }
}

TEST(CellDecoder, SkipsEmptyCallbacks) {
  const RowColDecoder::TokenCallbacks none;
  RowColDecoder decoder;
  decoder.Init(&none);
  EXPECT_EQ(decoder.Decode(kEveryToken.data(), kEveryToken.size(), nullptr), 0);
}

TEST(CellParser, ReplacesTheDefaultVersionAndStopsAtTheEnd) {
  const std::string blob = "\x81\xff\xff\xff\xff\xff\xff\xff\x7f";
  RowColParseCtx ctx{.buf = blob.data(), .bufLeft = blob.size(), .defaultV = 42};
  ASSERT_EQ(RowColParseNext(&ctx), 0);
  // The blob stores the largest int64, which the parser replaces with defaultV; the decoder
  // reports it as it stands.
  EXPECT_EQ(ctx.value.version, 42);
  // Reaching the end is a successful step of its own, so a caller has to look at the state too:
  // only a further call returns -1.
  ASSERT_EQ(RowColParseNext(&ctx), 0);
  EXPECT_EQ(ctx.state, RowColParseCtx::kFinished);
  EXPECT_EQ(RowColParseNext(&ctx), -1);
}

}  // namespace
}  // namespace vesk::fs
