#pragma once

// How the arguments of a trace statement are laid out in its entry: a 64-byte slot for each string,
// then a word for each number.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>

namespace vesk::fs {

inline constexpr size_t kTraceSlotWords = 8;
inline constexpr size_t kTraceSlotBytes = kTraceSlotWords * sizeof(uint64_t);

// How many strings and numbers a statement has, and which come first in its format.
struct TraceShape {
  // The type codes of an entry. Up to kMaxNumbers, a code is the count of numbers with no string.
  enum : uint8_t {
    kNoArguments = 0,
    kMaxNumbers = 16,
    kStringThenNumbers,
    kTwoStringsThenNumbers,
    kFourStrings,
    kThreeStrings,
    kNumbersThenString,
    kNumbersThenTwoStrings,
    kInvalid,
  };

  constexpr uint8_t Type() const {
    if (numbers > kMaxNumbers) return kInvalid;
    switch (strings) {
      case 0:
        return numbers;
      case 1:
        return numbersFirst ? kNumbersThenString : kStringThenNumbers;
      case 2:
        return numbersFirst ? kNumbersThenTwoStrings : kTwoStringsThenNumbers;
      case 3:
        return numbers == 0 ? kThreeStrings : kInvalid;
      case 4:
        return numbers == 0 ? kFourStrings : kInvalid;
      default:
        return kInvalid;
    }
  }

  // The type code of a list of arguments, given which of them are strings.
  static constexpr uint8_t TypeOf(std::initializer_list<bool> areStrings) {
    TraceShape shape;
    for (const bool isString : areStrings) {
      if (isString && shape.strings == 0) shape.numbersFirst = shape.numbers > 0;
      const bool inSecondGroup = shape.strings > 0 && shape.numbers > 0;
      if (inSecondGroup && isString != shape.numbersFirst) return kInvalid;
      ++(isString ? shape.strings : shape.numbers);
    }
    return shape.Type();
  }

  constexpr size_t Words() const { return strings * kTraceSlotWords + numbers; }

  uint8_t strings = 0;
  uint8_t numbers = 0;
  bool numbersFirst = false;
};

// One argument on its way into an entry. It refers to a string without copying it.
class TraceArgument {
 public:
  template <typename T>
  static constexpr bool kIsString = std::is_convertible_v<const T&, std::string_view>;

  template <typename T>
  explicit TraceArgument(const T& value) {
    if constexpr (std::is_convertible_v<const T&, const char*>) {
      const char* text = value;
      text_ = text != nullptr ? text : "(nil)";
      word_ = kTraceSlotBytes;
    } else if constexpr (kIsString<T>) {
      const std::string_view text = value;
      text_ = text.empty() ? "" : text.data();
      word_ = text.size();
    } else if constexpr (std::is_pointer_v<T>) {
      word_ = reinterpret_cast<uintptr_t>(value);
    } else {
      static_assert(std::is_integral_v<T> || std::is_enum_v<T>,
                    "a trace argument is a string, an integer, an enumerator or a pointer");
      word_ = static_cast<uint64_t>(value);  // A signed number keeps its sign.
    }
  }

  bool IsString() const { return text_ != nullptr; }
  uint64_t number() const { return word_; }
  // Fills all kTraceSlotBytes: the start of the string, then zeros, at least one.
  void CopyStringTo(char* slot) const;

 private:
  const char* text_ = nullptr;
  uint64_t word_;  // The number, or a bound on the string's length.
};

}  // namespace vesk::fs
