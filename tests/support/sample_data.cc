/*
 * Generates repeatable test data of an exact size, either noise or word-like text, from a seeded
 * generator.
 */
#include "tests/support/sample_data.h"

#include <array>
#include <random>

namespace vesk::test {

std::string RandomBytes(size_t size, unsigned seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes with every
  // library.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string SampleText(size_t size, unsigned seed) {
  static constexpr std::array kWords = {
      "the",     "a",      "of",     "and",     "to",        "in",     "is",      "that",
      "cluster", "server", "volume", "file",    "container", "table",  "row",     "column",
      "reads",   "writes", "holds",  "finds",   "answers",   "stores", "retries", "moves",
      "every",   "each",   "no",     "nearest", "master",    "block,", "chunk.",  "ticket.\n"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) text.append(kWords[random() % kWords.size()]).push_back(' ');
  // The loop ends on a whole word and its space, so it may overshoot: for size 5, a first "cluster
  // " is cut to "clust".
  text.resize(size);
  return text;
}

}  // namespace vesk::test
