// The transport against peers that the input plays. They hold good tickets and keys, so their
// frames get past check bytes and envelopes unless the input wants otherwise.
//
// The fuzzer's own thread takes the turns of the RPC thread, so no input depends on scheduling.
#pragma once

#include <vector>

#include "tests/fuzz/input.h"

namespace vesk::fuzz {

std::vector<Seed> ConversationSeeds(bool secure);

// Afterwards every connection must be closed and every operation ended. `secure` must not change
// within a process.
void Converse(Input& input, bool secure);

}  // namespace vesk::fuzz
