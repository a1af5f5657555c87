/*
 * Fixes the path at compile time from the STANDIN_PROGRAM macro, which the build defines.
 */
#include "bench/standin_program.h"

namespace vesk::bench {

const char* const kStandinProgram = STANDIN_PROGRAM;

}  // namespace vesk::bench
