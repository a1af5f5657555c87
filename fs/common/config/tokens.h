#pragma once

#include <algorithm>
#include <string_view>

namespace vesk::fs {

// Removes the first token from `text` and returns it; empty when none is left. A run of separators
// counts as one.
inline std::string_view TakeToken(std::string_view* text, char separator) {
  text->remove_prefix(std::min(text->find_first_not_of(separator), text->size()));
  const std::string_view token = text->substr(0, text->find(separator));
  text->remove_prefix(token.size());
  return token;
}

}  // namespace vesk::fs
