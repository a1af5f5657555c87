# Joins the headers of FOLDER into OUTPUT, which is left untouched when nothing has changed.

file(GLOB headers ${FOLDER}/*.h)
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${headers}
  OUTPUT_FILE ${FOLDER}/joined COMMAND_ERROR_IS_FATAL ANY)
configure_file(${FOLDER}/joined ${OUTPUT} COPYONLY)
