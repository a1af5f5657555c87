// The frame reader of a process in a plain cluster.

#include "tests/fuzz/conversation.h"
#include "tests/fuzz/fuzzer.h"

namespace vesk::fuzz {

std::vector<Seed> Seeds() { return ConversationSeeds(/*secure=*/false); }

void Examine(Input& input) { Converse(input, /*secure=*/false); }

}  // namespace vesk::fuzz
