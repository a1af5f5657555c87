#pragma once

// How much the security code prints on standard error: nothing below 0, errors from 0, progress
// from 1 and debugging messages from 2. It is exported for the host to set.
extern "C" [[gnu::visibility("default")]] int security_logLevel;

namespace vesk::fs {

// These print the text as it stands, without a prefix or a line end, if the level allows it.
// Never pass them a key, a ticket, or any part of a line that may be a file entry.
[[gnu::format(printf, 1, 2)]] void SecurityError(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void SecurityInfo(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void SecurityDebug(const char* format, ...);

}  // namespace vesk::fs
