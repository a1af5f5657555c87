/*
 * Converts text between Java strings and UTF-8. On the way to Java, DecodeUtf8() takes one
 * sequence at a time off the front of the text and appends it as UTF-16, which is what JNI's
 * NewString() takes. Input that does not decode costs one byte and yields one replacement
 * character, so the loop always moves on.
 */
#include "fs/common/jni/strings.h"

#include <cstdint>
#include <optional>

#include "fs/common/jni/exceptions.h"

namespace vesk::fs {
namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char16_t kHighSurrogates = 0xD800;
constexpr char16_t kLowSurrogates = 0xDC00;
constexpr int kBitsPerSurrogate = 10;

// The bytes that follow the first of a sequence are 10xxxxxx.
constexpr uint8_t kContinuationTag = 0x80;
constexpr uint8_t kContinuationPayload = 0x3F;
constexpr int kBitsPerContinuation = 6;

struct SequenceForm {
  uint8_t tag;      // The first byte, without its payload.
  uint8_t payload;  // The mask of that payload.
  size_t length;
  char32_t least;  // Anything lower has a shorter form.
};

constexpr SequenceForm kForms[] = {
    {0x00, 0x7F, 1, 0},
    {0xC0, 0x1F, 2, 0x80},
    {0xE0, 0x0F, 3, 0x800},
    {0xF0, 0x07, 4, kFirstSupplementary},
};

// The one overlong form that modified UTF-8 uses. Its other oddity, surrogates encoded one by one,
// needs no case of its own.
constexpr std::string_view kModifiedNul = "\xC0\x80";

struct Sequence {
  char32_t codePoint;
  size_t length;
};

// Null when the text is cut short, a later byte is not a continuation, or the value is overlong or
// too large. For C3 A9 the first byte gives 3, and 3 << 6 | 0x29 is U+00E9.
std::optional<Sequence> DecodeAs(const SequenceForm& form, std::string_view text) {
  if (text.size() < form.length) return std::nullopt;
  char32_t codePoint = text.front() & form.payload;
  for (const uint8_t byte : text.substr(1, form.length - 1)) {
    if ((byte & ~kContinuationPayload) != kContinuationTag) return std::nullopt;
    codePoint = codePoint << kBitsPerContinuation | (byte & kContinuationPayload);
  }
  if (codePoint < form.least || codePoint > kLastCodePoint) return std::nullopt;
  return Sequence{codePoint, form.length};
}

Sequence DecodeFirst(std::string_view text) {
  constexpr Sequence kBadByte = {kReplacement, 1};
  // This must come before the forms, since DecodeAs() would reject C0 80 as overlong: its value 0
  // is below 0x80.
  if (text.starts_with(kModifiedNul)) return {0, kModifiedNul.size()};
  const uint8_t first = text.front();
  for (const SequenceForm& form : kForms) {
    if ((first & ~form.payload) == form.tag) return DecodeAs(form, text).value_or(kBadByte);
  }
  return kBadByte;
}

void AppendUtf16(char32_t codePoint, std::u16string* out) {
  if (codePoint < kFirstSupplementary) {
    out->push_back(codePoint);
    return;
  }
  // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give
  // DE00.
  const char32_t bits = codePoint - kFirstSupplementary;
  out->push_back(kHighSurrogates + (bits >> kBitsPerSurrogate));
  out->push_back(kLowSurrogates + bits % (1 << kBitsPerSurrogate));
}

}  // namespace

UtfChars::UtfChars(JNIEnv* env, jstring text)
    : env_(env),
      text_(text),
      chars_(text && !ExceptionPending(env) ? env->GetStringUTFChars(text, nullptr) : nullptr) {}

UtfChars::~UtfChars() {
  if (chars_) env_->ReleaseStringUTFChars(text_, chars_);
}

const char* AfterFirstChar(const char* text) {
  // The terminating zero is no continuation byte, so the loop stops there at the latest.
  const char* next = text + 1;
  while ((static_cast<uint8_t>(*next) & ~kContinuationPayload) == kContinuationTag) ++next;
  return next;
}

std::u16string DecodeUtf8(std::string_view text) {
  std::u16string decoded;
  // Enough for the whole result: a sequence never gives more units than it has bytes, four bytes
  // giving two.
  decoded.reserve(text.size());
  while (!text.empty()) {
    const Sequence next = DecodeFirst(text);
    AppendUtf16(next.codePoint, &decoded);
    text.remove_prefix(next.length);
  }
  return decoded;
}

LocalRef<jstring> NewJavaString(JNIEnv* env, std::string_view text) {
  if (ExceptionPending(env)) return {};
  const std::u16string decoded = DecodeUtf8(text);
  return {env, env->NewString(reinterpret_cast<const jchar*>(decoded.data()), decoded.size())};
}

}  // namespace vesk::fs
