/*
 * Renders the message of a trace entry from its printf-style format and its stored argument words,
 * which need not agree with each other. RenderMessage checks that type and length describe a
 * possible layout, then copies plain text and hands each conversion, cut out by TakeConversion, to
 * Apply. Arguments deals out strings and numbers from two separate sequences, each in its own
 * order. FieldPrinter rebuilds a format to suit the value, and a conversion that cannot be applied
 * is copied to the output as it stands.
 */
#include "fs/common/trace/message.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "fs/common/trace/arguments.h"
#include "fs/common/trace/text_sink.h"

namespace vesk::fs {
namespace {

// Keeps a damaged format from asking for gigabytes of padding.
constexpr int kMaxFieldWidth = 4096;
// With kMaxModifiers this bounds the format array in FieldPrinter::Print. Five is enough for each
// flag once, and two modifiers for "hh" or "ll".
constexpr size_t kMaxFlags = 5;
constexpr size_t kMaxModifiers = 2;

uint8_t StringCount(uint8_t type) {
  switch (type) {
    case TraceShape::kStringThenNumbers:
    case TraceShape::kNumbersThenString:
      return 1;
    case TraceShape::kTwoStringsThenNumbers:
    case TraceShape::kNumbersThenTwoStrings:
      return 2;
    case TraceShape::kThreeStrings:
      return 3;
    case TraceShape::kFourStrings:
      return 4;
    default:
      return 0;
  }
}

std::optional<TraceShape> ShapeOf(uint8_t type, uint8_t length) {
  TraceShape shape{.strings = StringCount(type)};
  // The length must cover the string slots before they are subtracted from it, or the count of
  // numbers would wrap round.
  if (type >= TraceShape::kInvalid || length < shape.Words()) return std::nullopt;
  shape.numbers = length - shape.Words();
  shape.numbersFirst = type >= TraceShape::kNumbersThenString && shape.numbers > 0;
  // The shape is turned back into a type and must give the one it came from, which refuses a type
  // that its length contradicts.
  if (shape.Type() != type) return std::nullopt;
  return shape;
}

// The arguments that no conversion has taken yet.
class Arguments {
 public:
  Arguments(TraceShape shape, const uint64_t* data)
      : slots_(data, shape.strings * kTraceSlotWords),
        numbers_(data + slots_.size(), shape.numbers) {}

  std::optional<uint64_t> TakeNumber() {
    if (numbers_.empty()) return std::nullopt;
    const uint64_t number = numbers_.front();
    numbers_ = numbers_.subspan(1);
    return number;
  }

  // Null when there is none. The slot of a saved image need not be terminated.
  const char* TakeSlot() {
    if (slots_.empty()) return nullptr;
    const auto* slot = reinterpret_cast<const char*>(slots_.data());
    slots_ = slots_.subspan(kTraceSlotWords);
    return slot;
  }

 private:
  // Must be declared before numbers_, whose initializer uses slots_.size(): members are
  // initialized in order of declaration.
  std::span<const uint64_t> slots_;
  std::span<const uint64_t> numbers_;
};

// One conversion of a format, in its parts.
struct Conversion {
  std::string_view flags;
  std::string_view width;                     // Digits, "*" or nothing.
  std::optional<std::string_view> precision;  // The same, when there is a dot.
  std::string_view modifiers;
  char letter = '\0';
};

std::string_view TakeAnyOf(std::string_view& text, std::string_view characters, size_t limit) {
  // When every character matches, the search gives npos, and the limit and substr cut that down to
  // the text. With the flag characters, "-08d" yields "-0" and leaves "8d".
  const std::string_view taken =
      text.substr(0, std::min(text.find_first_not_of(characters), limit));
  text.remove_prefix(taken.size());
  return taken;
}

std::string_view TakeField(std::string_view& text) {
  return text.starts_with('*') ? TakeAnyOf(text, "*", 1)
                               : TakeAnyOf(text, "0123456789", text.size());
}

// Takes the conversion that `text` begins with, from its percent sign on.
Conversion TakeConversion(std::string_view& text) {
  // The parts are taken in the order of printf's grammar: "%-08.3lld" gives flags "-0", width "8",
  // precision "3", modifiers "ll" and letter 'd'.
  text.remove_prefix(1);
  Conversion conversion;
  conversion.flags = TakeAnyOf(text, "-+ #0", kMaxFlags);
  conversion.width = TakeField(text);
  // A dot without digits gives an empty precision, which FieldValue reads as 0. Without a dot it
  // stays unset, and Apply passes -1.
  if (!TakeAnyOf(text, ".", 1).empty()) conversion.precision = TakeField(text);
  conversion.modifiers = TakeAnyOf(text, "hljzt", kMaxModifiers);
  // A format that ends inside a conversion leaves the letter at '\0', which Apply refuses.
  if (!text.empty()) {
    conversion.letter = text.front();
    text.remove_prefix(1);
  }
  return conversion;
}

std::optional<int> FieldValue(std::string_view field, Arguments& arguments) {
  if (field == "*") {
    const std::optional<uint64_t> word = arguments.TakeNumber();
    if (!word) return std::nullopt;
    // A negative width asks for left alignment, as in printf, so the sign is kept.
    return std::clamp(static_cast<int>(*word), -kMaxFieldWidth, kMaxFieldWidth);
  }
  int value = 0;
  // Clamping after each digit keeps the int from overflowing: "99999" goes 9, 99, 999, 4096, 4096.
  // An empty field gives 0.
  for (const char digit : field) value = std::min(value * 10 + (digit - '0'), kMaxFieldWidth);
  return value;
}

// Prints one value through a format of our own making, whose type is sure to match it.
class FieldPrinter {
 public:
  FieldPrinter(TextSink& sink, const Conversion& conversion, int width, int precision)
      : sink_(sink), conversion_(conversion), width_(width), precision_(precision) {}

  bool PrintString(Arguments& arguments) {
    const char* slot = arguments.TakeSlot();
    if (slot == nullptr) return false;
    constexpr int kMaxLength = kTraceSlotBytes - 1;
    // The precision also limits how far printf reads, which matters for a slot without a
    // terminator.
    if (precision_ < 0 || precision_ > kMaxLength) precision_ = kMaxLength;
    Print("", slot);
    return true;
  }

  bool PrintNumber(Arguments& arguments) {
    const std::optional<uint64_t> word = arguments.TakeNumber();
    if (!word) return false;
    const std::string_view modifiers = conversion_.modifiers;
    if (conversion_.letter == 'p') {
      // The type passed in each branch must match what the rebuilt conversion reads. Modifiers are
      // dropped for 'p' and 'c', and any but "h" and "hh" become "ll" to print the whole 64-bit
      // word.
      Print("", reinterpret_cast<void*>(*word));
    } else if (conversion_.letter == 'c' || modifiers.empty()) {
      Print("", static_cast<unsigned>(*word));
    } else if (modifiers == "h" || modifiers == "hh") {
      Print(modifiers, static_cast<unsigned>(*word));
    } else {
      Print("ll", static_cast<unsigned long long>(*word));
    }
    return true;
  }

 private:
  template <typename T>
  void Print(std::string_view modifiers, T value) {
    // Holds the longest result, such as "%-+ #0*.*lld", with its terminator: 6 + 5 + 2 = 13 bytes.
    char format[sizeof "%*.*d" + kMaxFlags + kMaxModifiers];
    TextSink formatSink(format, sizeof format);
    formatSink.Write("%");
    formatSink.Write(conversion_.flags);
    formatSink.Write("*.*");
    formatSink.Write(modifiers);
    formatSink.Write({&conversion_.letter, 1});
    sink_.Printf(format, width_, precision_, value);
  }

  TextSink& sink_;
  const Conversion& conversion_;
  int width_;
  int precision_;  // Negative for none.
};

// False, with nothing written, when the conversion cannot be applied.
bool Apply(TextSink& sink, const Conversion& conversion, Arguments& arguments) {
  if (conversion.letter == '%') {
    sink.Write("%");
    return true;
  }
  // Other conversions, such as %f and %n, are refused before they take an argument.
  if (std::string_view("diouxXcps").find(conversion.letter) == std::string_view::npos) return false;
  // Width, precision and value are taken in that order, as printf does: "%*d" with the words 6 and
  // 42 prints 42 in a field of 6. Words already taken stay taken if a later one is lacking.
  const std::optional<int> width = FieldValue(conversion.width, arguments);
  const std::optional<int> precision =
      conversion.precision ? FieldValue(*conversion.precision, arguments) : -1;
  if (!width || !precision) return false;
  FieldPrinter printer(sink, conversion, *width, *precision);
  return conversion.letter == 's' ? printer.PrintString(arguments) : printer.PrintNumber(arguments);
}

}  // namespace

void RenderMessage(TextSink& sink, uint8_t type, uint8_t length, const char* fmt,
                   const uint64_t* data) {
  const std::optional<TraceShape> shape = ShapeOf(type, length);
  if (!shape) return;
  std::string_view rest = fmt;
  // Without arguments the format is plain text, so even "%%" is written unchanged.
  if (type != TraceShape::kNoArguments) {
    Arguments arguments(*shape, data);
    for (size_t percent; (percent = rest.find('%')) != std::string_view::npos;) {
      sink.Write(rest.substr(0, percent));
      // Keeps the place of the percent sign while TakeConversion moves rest past the conversion.
      // For "%f done" the sizes are 7 and 5, so the first 2 characters are copied out.
      const std::string_view start = rest = rest.substr(percent);
      if (!Apply(sink, TakeConversion(rest), arguments)) {
        sink.Write(start.substr(0, start.size() - rest.size()));
      }
    }
  }
  sink.Write(rest);
}

}  // namespace vesk::fs
