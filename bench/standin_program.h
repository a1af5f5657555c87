#pragma once

namespace vesk::bench {

// The path of vesk-standin, for test::StandinProcess.
extern const char* const kStandinProgram;

}  // namespace vesk::bench
