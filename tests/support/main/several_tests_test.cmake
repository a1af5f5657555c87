# PROGRAM, run by hand as a person would, refuses to run its tests side by side and says how to run
# them, yet still lists them for CTest and runs any one of them.

execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR out MATCHES "RUN" OR NOT err MATCHES "each needs a process of its own"
   OR NOT err MATCHES "ctest --preset" OR NOT err MATCHES "--gtest_filter=")
  message(FATAL_ERROR "Without a filter: status ${status}\n${out}\n${err}")
endif()

execute_process(COMMAND ${PROGRAM} --gtest_list_tests RESULT_VARIABLE status OUTPUT_VARIABLE list)
string(REGEX MATCH "^([^\n ]+)\n +([^\n ]+)" first "${list}")
if(NOT status EQUAL 0 OR NOT first)
  message(FATAL_ERROR "Listing: status ${status}\n${list}")
endif()

execute_process(COMMAND ${PROGRAM} --gtest_filter=${CMAKE_MATCH_1}${CMAKE_MATCH_2}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "1 test")
  message(FATAL_ERROR "One test: status ${status}\n${out}\n${err}")
endif()
