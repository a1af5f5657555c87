// What a loopback connection does with nothing on top of it: the baselines of the rows that go over
// the wire. The far end is a thread of the same process. Both count bytes.
#pragma once

#include <cstddef>

#include "bench/bench.h"

namespace vesk::bench {

// Sealed data goes through the library's cipher at the near end and the stand-in's at the far end.
enum class Data { kPlain, kSealed };

// One stream of writes of that size, which the far end reads and drops.
Side BareStream(size_t writeBytes, Data data = Data::kPlain);

// One request at a time, each answered before the next. Counts the bytes of the replies.
Side BareExchange(size_t requestBytes, size_t replyBytes, Data replies = Data::kPlain);

}  // namespace vesk::bench
