#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::fs {

// Trace entries name their source file by a 16-bit id. The build generates the table; ids are
// looked up at run time so that a new source file does not recompile all the others.
struct FileId {
  // The number of source files.
  static const uint16_t Total;

  // The id of a file as __FILE__ spells it, or Total for one that is no part of the library.
  static uint16_t Of(std::string_view path);
};

// The path of each id from the source root, sorted, and then the text "Total".
extern const char* const FileIdInfo[];

}  // namespace vesk::fs
