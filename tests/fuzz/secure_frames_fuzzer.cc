// The frame reader of a process in a secure cluster.

#include "tests/fuzz/conversation.h"
#include "tests/fuzz/fuzzer.h"

namespace vesk::fuzz {

std::vector<Seed> Seeds() { return ConversationSeeds(/*secure=*/true); }

void Examine(Input& input) { Converse(input, /*secure=*/true); }

}  // namespace vesk::fuzz
