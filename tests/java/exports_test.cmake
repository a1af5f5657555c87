# The JVM binds a native only when it is first called, so nothing else would notice one that
# LIBRARY lacks, or one whose name is misspelt.

execute_process(COMMAND ${NM} --dynamic --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
file(READ ${DECLARATIONS} declarations)
string(REGEX MATCHALL "Java_[A-Za-z0-9_]+" exported "${symbols}")
string(REGEX MATCHALL "Java_[A-Za-z0-9_]+" declared "${declarations}")

set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(undeclared ${exported})
list(REMOVE_ITEM undeclared ${declared})
if(missing OR undeclared OR NOT declared)
  message(FATAL_ERROR "Not exported: ${missing}\nNot declared in Java: ${undeclared}")
endif()
