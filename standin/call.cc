/*
 * Builds and matches sets of procedures, each a program number with a list of procedure numbers.
 * Contains needs both parts to match a frame, where program 0 and an empty list match anything.
 * The functions from Reads to Setattrs pair the two numbers under which one operation may arrive,
 * so that a handler or a rule covers both.
 */
#include "standin/call.h"

#include <algorithm>

#include "fs/proto/fileserver.pb.h"

namespace vesk::standin {

Procedures::Procedures(fs::FSProg procedure) : Procedures(fs::FileServerProgramId, procedure) {}
Procedures::Procedures(fs::DBProg procedure) : Procedures(fs::DBServerProgramId, procedure) {}
Procedures::Procedures(fs::vize::VIZEProg procedure) : Procedures(fs::VizeProgramId, procedure) {}

// Works on a copy, so the set it is called on stays as it was.
Procedures Procedures::Or(int procedure) const {
  Procedures wider = *this;
  wider.numbers_.push_back(procedure);
  return wider;
}

bool Procedures::Contains(const Frame& frame) const {
  return (program_ == 0 || program_ == frame.program()) &&
         (numbers_.empty() || std::ranges::count(numbers_, frame.procedure()) > 0);
}

Procedures Reads() { return Procedures(fs::FileReadProc).Or(fs::FileReadMCProc); }
Procedures Writes() { return Procedures(fs::FileWriteProc).Or(fs::FileWriteMCProc); }
Procedures Mkdirs() { return Procedures(fs::MkdirProc).Or(fs::MkdirSUProc); }
Procedures Setattrs() { return Procedures(fs::SetattrProc).Or(fs::SetattrSUProc); }
Procedures Handshakes() { return {fs::SecureServerProgramId, fs::ChallengeResponseProc}; }

}  // namespace vesk::standin
