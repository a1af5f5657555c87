// What a loopback connection does with nothing on top of it: the baselines of the rows that go over
// the wire. The far end is a thread of the same process. Both count bytes.
#pragma once

#include <cstddef>

#include "bench/bench.h"

namespace vesk::bench {

// One stream of writes of that size, which the far end reads and drops.
Side BareStream(size_t writeBytes);

// One request at a time, each answered before the next. Counts the bytes of the replies.
Side BareExchange(size_t requestBytes, size_t replyBytes);

}  // namespace vesk::bench
