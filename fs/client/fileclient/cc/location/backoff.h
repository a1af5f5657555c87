// The pauses before a request is repeated. Each sleeps on the calling thread, which must hold no
// lock. `numTries` counts the failed attempts, from 1. Without hard mount every pause is 1 s.
#pragma once

namespace vesk::fs {

// `numTries` seconds, at most 90.
void VizeBackoff(int numTries, bool isHardMount);

// 15 s, 5 s, then 3 s: for waiting out an event that takes a while and is then soon over.
void VizeBackoffDecreasing(int numTries, bool isHardMount);

// 1 s while some VIZE is still untried, then as VizeBackoff().
void VizeFastBackoff(bool allVizesChecked, int numTries, bool isHardMount);

}  // namespace vesk::fs
